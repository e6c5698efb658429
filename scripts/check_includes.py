#!/usr/bin/env python3
"""check_includes.py [ROOT]: fails when a source includes a header of a component its target does not list.

Every directory under src/ and tools/ whose CMakeLists.txt defines a library is a component; a header
belongs to the nearest such directory above it. A target may include its own directory's headers and
the headers of components whose libraries it names in DEPS (or target_link_libraries) directly: a
component reachable only through another's DEPS does not count, since that other may drop it any day.
Headers are held to the union of the DEPS of the targets beside them (the libraries' for a library's
headers, every target's for test helpers). Includes that resolve to no file of the tree (system and
third-party headers) are not checked.
"""
import os
import re
import sys

COMMAND = re.compile(r"\b(qs_library|qs_test|qs_bench|qs_fuzz|add_library|add_executable|target_link_libraries)\s*\(",
                     re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
KEYWORDS = {"SOURCES", "DEPS", "LABELS", "TIMEOUT", "TSAN", "PUBLIC", "PRIVATE", "INTERFACE", "STATIC", "SHARED",
            "OBJECT"}
SCAN_DIRS = ("src", "tools", "bench", "fuzz")
INCLUDE_ROOTS = ("src", "tools")
SOURCE_EXT = (".cc", ".h", ".cpp", ".hpp")


class Target:
    def __init__(self, name, kind, directory):
        self.name, self.kind, self.dir = name, kind, directory
        self.sources, self.deps = [], set()


def strip_comments(text):
    return "\n".join(re.sub(r"#.*$", "", line) for line in text.splitlines())


def call_args(text, start):
    depth, i = 1, start
    while i < len(text) and depth:
        depth += {"(": 1, ")": -1}.get(text[i], 0)
        i += 1
    return text[start:i - 1].split()


def parse_lists(root):
    targets = {}
    for top in SCAN_DIRS:
        for d, _, files in os.walk(os.path.join(root, top)):
            if "CMakeLists.txt" not in files or "/node_modules" in d:
                continue
            rel = os.path.relpath(d, root)
            with open(os.path.join(d, "CMakeLists.txt"), encoding="utf-8") as f:
                text = strip_comments(f.read())
            for m in COMMAND.finditer(text):
                cmd, args = m.group(1), call_args(text, m.end())
                if not args:
                    continue
                name = args[0]
                if cmd == "target_link_libraries":
                    if name in targets:
                        targets[name].deps.update(a for a in args[1:] if a not in KEYWORDS)
                    continue
                kind = {"qs_library": "library", "add_library": "library"}.get(cmd, "program")
                t = targets.setdefault(name, Target(name, kind, rel))
                if cmd.startswith("qs_"):
                    section = None
                    for a in args[1:]:
                        if a in KEYWORDS:
                            section = a
                        elif section == "SOURCES":
                            t.sources.append(a)
                        elif section == "DEPS":
                            t.deps.add(a)
                else:
                    t.sources.extend(a for a in args[1:] if a not in KEYWORDS and "${" not in a)
    return targets


def main(argv):
    root = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    targets = parse_lists(root)
    library_dirs = {}
    for t in targets.values():
        if t.kind == "library":
            library_dirs.setdefault(t.dir, set()).add(t.name)
    dir_of_target = {t.name: t.dir for t in targets.values()}

    def component_of(path):
        d = os.path.dirname(path)
        while d and d not in INCLUDE_ROOTS:
            if d in library_dirs:
                return d
            d = os.path.dirname(d)
        return None

    def resolve(including, name):
        for base in (os.path.dirname(including),) + INCLUDE_ROOTS:
            p = os.path.normpath(os.path.join(base, name))
            if os.path.isfile(os.path.join(root, p)):
                return p
        return None

    def allowed_dirs(deps, own_dir):
        return {own_dir} | {dir_of_target[d] for d in deps if d in dir_of_target}

    # Which sources to hold to which DEPS.
    checks = []
    for t in targets.values():
        for s in t.sources:
            p = os.path.normpath(os.path.join(t.dir, s))
            if p.endswith(SOURCE_EXT):
                checks.append((p, t.name, allowed_dirs(t.deps, t.dir)))
    listed = {p for p, _, _ in checks}
    for top in SCAN_DIRS:
        for d, _, files in os.walk(os.path.join(root, top)):
            if "/node_modules" in d:
                continue
            for f in files:
                p = os.path.relpath(os.path.join(d, f), root)
                if not f.endswith((".h", ".hpp")) or p in listed:
                    continue
                comp = component_of(p) or os.path.dirname(p)
                beside = [t for t in targets.values() if t.dir == comp]
                libs = [t for t in beside if t.kind == "library"]
                chosen = beside if ("test" in f or not libs) else libs
                deps = set().union(*(t.deps for t in chosen)) if chosen else set()
                owner = ",".join(sorted(t.name for t in chosen)) or comp
                checks.append((p, "headers of " + owner, allowed_dirs(deps, comp)))

    violations = []
    for path, owner, allowed in sorted(checks):
        full = os.path.join(root, path)
        if not os.path.isfile(full):
            continue
        with open(full, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for m in INCLUDE.finditer(text):
            header = resolve(path, m.group(1))
            if header is None:
                continue
            comp = component_of(header)
            if comp is None or comp in allowed:
                continue
            line = text.count("\n", 0, m.start()) + 1
            libs = " or ".join(sorted(library_dirs[comp]))
            violations.append(f"{path}:{line}: includes \"{m.group(1)}\" but {owner} does not list {libs} in DEPS")
    for v in violations:
        print(v)
    if violations:
        print(f"check_includes: {len(violations)} include(s) of components not listed in DEPS", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
