#!/usr/bin/env bash
# Fails on a C++ file or a page file that its formatter would change, naming it.
# To format instead: clang-format -i FILE..., and (cd page && npm run format).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
git ls-files -z '*.cc' '*.h' | xargs -0 -r -P"$(nproc)" -n 40 clang-format --dry-run -Werror
(cd page && npm run -s format:check)
echo "== check_format.sh: every C++ and page file is formatted"
