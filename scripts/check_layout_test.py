#!/usr/bin/env python3
"""check_layout.py over small trees: it passes a tree whose includes and links
run down and fails one with a link cycle, a link or an include that runs up."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layout.py")


def run_check(files):
    """Writes the files (path: text) into a fresh tree; the check's exit code and output."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return done.returncode, done.stdout


# base is the lowest floor, crypto the one above it.
TABLE = ("<!-- floors: from cmake/floors.txt by scripts/check_layout.py --write-table -->\n"
         "| floor | libraries |\n|---|---|\n| 1 | `base/` |\n| 2 | `crypto/` |\n<!-- /floors -->\n")
CLEAN = {
    "cmake/floors.txt": "# low to high\nbase\ncrypto\n",
    "ARCHITECTURE.md": "# The house\n\n" + TABLE + "\nMore text.\n",
    "base/CMakeLists.txt": "talvir_module(talvir_base)\n",
    "base/bytes.h": "#pragma once\n",
    "crypto/CMakeLists.txt": "# crypto builds on base\ntalvir_module(talvir_crypto DEPS talvir_base fmt::fmt)\n",
    "crypto/hash.cc": '#include "base/bytes.h"\n',
}


class CheckLayoutTest(unittest.TestCase):
    def test_passes_a_tree_whose_links_and_includes_run_down(self):
        code, out = run_check(CLEAN)
        self.assertEqual(code, 0, out)
        self.assertIn("no link runs up", out)

    def test_fails_on_a_link_cycle(self):
        # Two libraries of one folder, each linking the other: no floor is
        # crossed, only the cycle is wrong.
        tree = dict(CLEAN)
        tree["base/CMakeLists.txt"] = (
            "talvir_module(talvir_base)\n"
            "add_library(talvir_base_extra STATIC extra.cc)\n"
            "target_link_libraries(talvir_base PUBLIC talvir_base_extra)\n"
            "target_link_libraries(talvir_base_extra PRIVATE talvir_base)\n")
        code, out = run_check(tree)
        self.assertEqual(code, 1, out)
        self.assertIn("link cycle: talvir_base -> talvir_base_extra -> talvir_base", out)

    def test_fails_on_a_link_up_a_floor(self):
        for deps in ("talvir_module(talvir_base DEPS talvir_crypto)\n",
                     "talvir_module(talvir_base)\ntarget_link_libraries(talvir_base PUBLIC talvir_crypto)\n"):
            with self.subTest(deps=deps):
                tree = dict(CLEAN)
                tree["base/CMakeLists.txt"] = deps
                code, out = run_check(tree)
                self.assertEqual(code, 1, out)
                self.assertIn("talvir_base (base, floor 1) links talvir_crypto (crypto, floor 2)", out)

    def test_test_deps_may_link_up(self):
        tree = dict(CLEAN)
        tree["base/CMakeLists.txt"] = "talvir_module(talvir_base TEST_DEPS talvir_crypto PCH base/bytes.h)\n"
        code, out = run_check(tree)
        self.assertEqual(code, 0, out)

    def test_fails_on_an_include_up_a_floor(self):
        tree = dict(CLEAN)
        tree["base/bytes.cc"] = '#include "crypto/hash.h"\n'
        tree["crypto/hash.h"] = "#pragma once\n"
        code, out = run_check(tree)
        self.assertEqual(code, 1, out)
        self.assertIn("base/bytes.cc: includes crypto/hash.h", out)

    def test_fails_on_an_include_up_however_it_is_spelled(self):
        # The compiler finds each of these; a check that reads only quoted
        # names from the root would pass them.
        for spelling in ("#include <crypto/hash.h>\n", '#include "../crypto/hash.h"\n',
                         '#include "../../crypto/hash.h"\n'):
            with self.subTest(spelling=spelling):
                tree = dict(CLEAN)
                tree["base/inner/bytes.cc" if "../../" in spelling else "base/bytes.cc"] = spelling
                tree["crypto/hash.h"] = "#pragma once\n"
                code, out = run_check(tree)
                self.assertEqual(code, 1, out)
                self.assertIn("includes crypto/hash.h (crypto, floor 2)", out)

    def test_a_quoted_name_is_found_beside_the_file_first(self):
        # base/hash.h beside the file is what the compiler takes, not crypto's.
        tree = dict(CLEAN)
        tree["base/bytes.cc"] = '#include "hash.h"\n'
        tree["base/hash.h"] = "#pragma once\n"
        tree["hash.h"] = "#pragma once\n"
        code, out = run_check(tree)
        self.assertEqual(code, 0, out)

    def test_fails_on_a_library_inside_a_folder_not_below_it(self):
        tree = dict(CLEAN)
        tree["cmake/floors.txt"] = "# low to high\nbase\ncrypto\nbase/top\n"
        tree["ARCHITECTURE.md"] = "# The house\n\n" + TABLE.replace(
            "<!-- /floors -->", "| 3 | `base/top/` |\n<!-- /floors -->")
        tree["base/top/CMakeLists.txt"] = "talvir_module(talvir_base_top DEPS talvir_crypto)\n"
        code, out = run_check(tree)
        self.assertEqual(code, 1, out)
        self.assertIn("base/top/: base/top (floor 3) sits inside base/ (base, floor 1)", out)
        # Below its parent it may stand there, and a testing/ folder of doubles above it.
        for floors, folder in (("base/low\nbase\ncrypto\n", "base/low"), ("base\ncrypto\nbase/testing\n", "base/testing")):
            with self.subTest(folder=folder):
                tree = dict(CLEAN)
                tree["cmake/floors.txt"] = floors
                tree[f"{folder}/CMakeLists.txt"] = "talvir_module(talvir_x)\n"
                tree["ARCHITECTURE.md"] = "x"
                code, out = run_check(tree)
                self.assertNotIn("sits inside", out)

    def test_fails_when_the_table_is_not_the_lists(self):
        for table in (TABLE.replace("| 2 | `crypto/` |\n", ""),  # a floor missing
                      TABLE.replace("`crypto/`", "`crypto/`, `qr/`"),  # a library the list lacks
                      "no table at all\n"):
            with self.subTest(table=table):
                tree = dict(CLEAN)
                tree["ARCHITECTURE.md"] = "# The house\n\n" + table
                code, out = run_check(tree)
                self.assertEqual(code, 1, out)
                self.assertIn("ARCHITECTURE.md: ", out)

    def test_write_table_writes_the_lists_table(self):
        tree = dict(CLEAN)
        tree["cmake/floors.txt"] = "base\ncrypto, mls/protocol mls/protocol/framing\n"
        with tempfile.TemporaryDirectory() as root:
            for path, text in tree.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                    f.write(text)
            subprocess.run([sys.executable, CHECK, "--write-table", root], check=True, capture_output=True)
            with open(os.path.join(root, "ARCHITECTURE.md"), encoding="utf-8") as f:
                text = f.read()
            self.assertIn("| 2 | `crypto/`, `mls/protocol/` with `mls/protocol/framing/` |\n<!-- /floors -->", text)
            self.assertTrue(text.endswith("\nMore text.\n"), text)
            done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stdout)


if __name__ == "__main__":
    unittest.main()
