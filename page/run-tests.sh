#!/usr/bin/env bash
# Builds the page and runs its tests: Vitest for the logic, then the built
# page in headless Chromium against a scripted stand-in for the program.
# Installs what it needs: Node.js 18+ with npm and Chromium from Debian, the
# npm packages from package-lock.json.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"

SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
missing=()
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
[ -x "${CHROMIUM_PATH:-/usr/bin/chromium}" ] || missing+=(chromium)
# Japanese and emoji glyphs for the screenshots.
dpkg-query -W -f='${Status}' fonts-ipafont-gothic 2>/dev/null | grep -q 'install ok installed' || missing+=(fonts-ipafont-gothic)
dpkg-query -W -f='${Status}' fonts-noto-color-emoji 2>/dev/null | grep -q 'install ok installed' || missing+=(fonts-noto-color-emoji)
# A QR writer and reader for the invitation picture's test.
command -v qrencode >/dev/null 2>&1 || missing+=(qrencode)
command -v zbarimg >/dev/null 2>&1 || missing+=(zbar-tools)
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 18 ]; then
  echo "page tests need Node.js 18 or later (found $(node --version))" >&2
  exit 1
fi

if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi

npm run build
npx vitest run
node --test tests/e2e/page.test.mjs tests/e2e/views.test.mjs tests/e2e/screens.test.mjs tests/e2e/qr.test.mjs tests/e2e/chat_rows.test.mjs
