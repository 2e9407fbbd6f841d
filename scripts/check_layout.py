#!/usr/bin/env python3
"""Fails when a library's code includes a header of a library on its own or a
higher floor: the house is built bottom up, and an include that runs up (or
sideways, between two libraries of one floor) is a cycle waiting to happen.
Fails too when the link graph the CMake files declare has a cycle, or when a
library links one on its own or a higher floor (what talvir_module's DEPS and
target_link_libraries name; TEST_DEPS belong to the test binaries).

A file belongs to the library of the longest folder below that names it.
Includes are read as the compiler finds them: a quoted name from the
including file's folder first, then from the root; an angled one from the
root. A library's folder sits inside another library's folder only when its
floor is lower (a testing/ folder of doubles may stand above its parent's), so
that a folder's place says its floor.
Programs (main.cc), tests, benchmarks, fuzzers and the headers only they
include (fixtures, doubles) may reach up: they link what they test and more. Folders named
nowhere (tests/, bench/) count as the top floor.

The floors are cmake/floors.txt's; ARCHITECTURE.md's floors table must be
the one --write-table writes from them.

Usage: check_layout.py [--write-table] [ROOT]   (prints each include and link
that runs up, and a table that differs; exit 1)
"""
import os
import re
import sys

# The floors, low to high, from cmake/floors.txt: one list a floor, one entry
# a library, its folders separated by spaces. Libraries of one floor know
# nothing of each other.
FLOORS_FILE = os.path.join("cmake", "floors.txt")
FLOORS: list = []
# The floors table of the architecture page, written from the list.
TABLE_FILE = "ARCHITECTURE.md"
TABLE_BEGIN = "<!-- floors: from cmake/floors.txt by scripts/check_layout.py --write-table -->"
TABLE_END = "<!-- /floors -->"

# Known edges that run up, each with the reason it stays for now.
ALLOWED: set = set()

TEST_FILE = re.compile(r"_(test|bench|fuzz)\.cc$")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)
SKIP_DIRS = {".git", "build", "node_modules", "page"}


def read_floors(root):
    floors = []
    with open(os.path.join(root, FLOORS_FILE), encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                floors.append([" ".join(e.split()) for e in line.split(",")])
    return floors


def resolve(root, path, quote, name):
    """The tree's file an include names, as the compiler would find it, or None."""
    candidates = [os.path.join(os.path.dirname(path), name)] if quote == '"' else []
    candidates.append(name)
    for c in candidates:
        c = os.path.normpath(c)
        if not c.startswith("..") and not os.path.isabs(c) and os.path.isfile(os.path.join(root, c)):
            return c
    return None


def shown(level):
    """A floor as the table numbers it."""
    return "top" if level >= len(FLOORS) else str(level + 1)


def nesting_errors(lib_of_folder, floor_of):
    """Each library folder inside another library's folder that is not below it."""
    bad = []
    for folder in sorted(lib_of_folder):
        lib = lib_of_folder[folder]
        if os.path.basename(folder) == "testing":
            continue
        parent = os.path.dirname(folder)
        while parent:
            outer = lib_of_folder.get(parent)
            if outer and outer != lib and floor_of[lib] >= floor_of[outer]:
                bad.append(f"{folder}/: {lib} (floor {shown(floor_of[lib])}) sits inside {parent}/ "
                           f"({outer}, floor {shown(floor_of[outer])}); a folder holds only what is below it")
            parent = os.path.dirname(parent)
    return bad


def floors_table():
    rows = ["| floor | libraries |", "|---|---|"]
    for number, floor in enumerate(FLOORS, 1):
        libs = []
        for entry in floor:
            own, *more = entry.split()
            libs.append(f"`{own}/`" + (" with " + ", ".join(f"`{m}/`" for m in more) if more else ""))
        rows.append(f"| {number} | {', '.join(libs)} |")
    return "\n".join(rows) + "\n"


def table_span(text):
    """Where the generated table lies between its markers, or None."""
    begin, end = text.find(TABLE_BEGIN), text.find(TABLE_END)
    if begin < 0 or end < begin:
        return None
    return begin + len(TABLE_BEGIN) + 1, end


def table_errors(root, write):
    path = os.path.join(root, TABLE_FILE)
    text = open(path, encoding="utf-8").read() if os.path.exists(path) else ""
    span = table_span(text)
    if span is None:
        return [f"{TABLE_FILE}: no floors table between {TABLE_BEGIN} and {TABLE_END}"]
    if text[span[0]:span[1]] == floors_table():
        return []
    if write:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text[:span[0]] + floors_table() + text[span[1]:])
        return []
    return [f"{TABLE_FILE}: the floors table is not {FLOORS_FILE}'s (scripts/check_layout.py --write-table writes it)"]


def library_table():
    lib_of_folder, floor_of = {}, {}
    for level, floor in enumerate(FLOORS):
        for entry in floor:
            folders = entry.split()
            for f in folders:
                lib_of_folder[f] = folders[0]
            floor_of[folders[0]] = level
    return lib_of_folder, floor_of


def owner(path, lib_of_folder):
    folder = os.path.dirname(path)
    while folder:
        if folder in lib_of_folder:
            return lib_of_folder[folder]
        folder = os.path.dirname(folder)
    return None  # a folder named nowhere: the top floor


def sources(root):
    for top, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in SKIP_DIRS]
        for name in files:
            if name.endswith((".cc", ".h")):
                full = os.path.join(top, name)
                yield os.path.relpath(full, root)


CMAKE_COMMAND = re.compile(r"\b(talvir_module|add_library|add_executable|target_link_libraries)\s*\(([^()]*)\)", re.S)
MODULE_KEYWORDS = {"DEPS", "TEST_DEPS", "TEST_PREFIX", "PCH", "COST"}
LINK_KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "LINK_PUBLIC", "LINK_PRIVATE", "LINK_INTERFACE_LIBRARIES"}


def cmake_commands(text):
    """The build's commands of one CMakeLists.txt, comments dropped: (command, arguments)."""
    text = re.sub(r"#[^\n]*", "", text)
    for m in CMAKE_COMMAND.finditer(text):
        yield m.group(1), [a.strip('"') for a in m.group(2).split()]


def link_graph(root):
    """Libraries by name with the folder that declares them, and each library's
    declared links to other libraries of the tree."""
    folder_of, links = {}, {}
    for top_dir, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS)
        if "CMakeLists.txt" not in files:
            continue
        folder = os.path.relpath(top_dir, root)
        folder = "" if folder == "." else folder
        with open(os.path.join(top_dir, "CMakeLists.txt"), encoding="utf-8") as f:
            for command, args in cmake_commands(f.read()):
                if not args or args[0].startswith("$"):
                    continue
                name, rest = args[0], args[1:]
                if command == "talvir_module":
                    folder_of[name] = folder
                    deps, section = [], None
                    for a in rest:
                        if a in MODULE_KEYWORDS:
                            section = a
                        elif section == "DEPS":
                            deps.append(a)
                    links.setdefault(name, []).extend(deps)
                elif command == "add_library":
                    folder_of[name] = folder
                    links.setdefault(name, [])
                elif command == "target_link_libraries":
                    links.setdefault(name, []).extend(a for a in rest if a not in LINK_KEYWORDS)
    # Programs, test binaries and libraries from outside the tree are no nodes.
    return folder_of, {lib: [d for d in links.get(lib, []) if d in folder_of and d != lib] for lib in folder_of}


def link_cycles(graph):
    """Each cycle of the graph once, as the list of its libraries."""
    cycles, state, stack = [], {}, []

    def visit(lib):
        state[lib] = 1
        stack.append(lib)
        for d in graph.get(lib, []):
            if state.get(d) == 1:
                cycles.append(stack[stack.index(d):] + [d])
            elif d not in state:
                visit(d)
        stack.pop()
        state[lib] = 2

    for lib in sorted(graph):
        if lib not in state:
            visit(lib)
    return cycles


def link_errors(root, lib_of_folder, floor_of):
    folder_of, graph = link_graph(root)
    top = len(FLOORS)

    def floor(lib):
        owner_lib = owner(os.path.join(folder_of[lib], "CMakeLists.txt"), lib_of_folder)
        return owner_lib, floor_of.get(owner_lib, top) if owner_lib else top

    bad = [f"link cycle: {' -> '.join(c)}" for c in link_cycles(graph)]
    for lib in sorted(graph):
        lib_folder, lib_floor = floor(lib)
        for d in graph[lib]:
            d_folder, d_floor = floor(d)
            if d_folder != lib_folder and d_floor >= lib_floor:
                bad.append(f"{folder_of[lib] or '.'}/CMakeLists.txt: {lib} ({lib_folder or 'top'}, floor {shown(lib_floor)}) "
                           f"links {d} ({d_folder or 'top'}, floor {shown(d_floor)})")
    return bad, len(graph)


def main():
    args = sys.argv[1:]
    write_table = "--write-table" in args
    args = [a for a in args if a != "--write-table"]
    root = args[0] if args else os.path.join(os.path.dirname(__file__), "..")
    FLOORS[:] = read_floors(root)
    lib_of_folder, floor_of = library_table()
    includes = {}
    for path in sources(root):
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            found = (resolve(root, path, q, name) for q, name in INCLUDE.findall(f.read()))
            includes[path] = [i for i in found if i]

    # Test support: files that only tests (or other test support) include.
    includers = {}
    for path, incs in includes.items():
        for i in incs:
            includers.setdefault(i, set()).add(path)
    test_side = {p for p in includes if TEST_FILE.search(p)}
    grew = True
    while grew:
        grew = False
        for h, by in includers.items():
            if h not in test_side and by and by <= test_side:
                test_side.add(h)
                grew = True

    top = len(FLOORS)
    bad = []
    # A library the floors do not name would pass unchecked.
    for top_dir, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in SKIP_DIRS and d not in ("tests", "bench")]
        if "CMakeLists.txt" in files:
            folder = os.path.relpath(top_dir, root)
            with open(os.path.join(top_dir, "CMakeLists.txt"), encoding="utf-8") as f:
                if "talvir_module(" in f.read() and folder not in lib_of_folder:
                    bad.append(f"{folder}/CMakeLists.txt: a library on no floor of cmake/floors.txt")
    nested = nesting_errors(lib_of_folder, floor_of)
    for path, incs in sorted(includes.items()):
        lib = owner(path, lib_of_folder)
        if lib is None or path in test_side or os.path.basename(path) == "main.cc":
            continue
        for i in incs:
            target = owner(i, lib_of_folder)
            if target == lib:
                continue
            level = floor_of.get(target, top) if target else top
            if level >= floor_of[lib] and (lib, target) not in ALLOWED:
                bad.append(f"{path}: includes {i} ({target or 'top'}, floor {shown(level)}) "
                           f"from {lib} (floor {shown(floor_of[lib])})")
    links_bad, libraries = link_errors(root, lib_of_folder, floor_of)
    links_bad += table_errors(root, write_table)
    for line in bad + nested + links_bad:
        print(line)
    if bad or nested or links_bad:
        print(f"{len(bad)} include(s), {len(nested)} folder(s) and {len(links_bad)} link(s) or table(s) wrong",
              file=sys.stderr)
        return 1
    print(f"layout: {len(includes)} files, no include runs up, every folder below its parent; "
          f"{libraries} libraries, no link runs up")
    return 0


if __name__ == "__main__":
    sys.exit(main())
