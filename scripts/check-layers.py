#!/usr/bin/env python3
"""Checks that no folder includes a header of a layer above it (docs/DESIGN.md's order).

Reads the quoted #include lines of the C++ files of the tree, resolves each against the
including file's folder and then the top of the tree (the include path every target has), and
reports each include whose folder the tables below do not allow; inside a program's folder, each
include that climbs from one of its rooms to a room above it. Angle-bracket includes are
system and third-party headers and are not checked; a quoted include that resolves nowhere (a
generated ui_*.h or .moc) names no folder of the tree and is skipped.

  scripts/check-layers.py [ROOT]       (ROOT defaults to the tree this script is in)

Exits 0 when every include points down, 1 with one line per climbing include, 2 on bad use.
"""

import os
import re
import subprocess
import sys

# The token's layers, lowest first. A folder may include its own layer and any below it; the
# faces at the top are peers that do not include one another, except that the command line and
# the terminal face are one face.
TOKEN_LAYERS = [
    ("platform",),
    ("wire",),
    ("core",),
    ("service",),
    ("ui",),
    ("screens",),
    ("app",),
]
FACES = [("qt",), ("cli", "term")]

# Layers below a folder that it still may not include, and why.
SKIPPED_BELOW = {
    "cli": {"screens": "the command line calls the use cases of service/ and never touches a "
                       "screen"},
}

# Programs beside the token that share only its lowest layers, and none of its state.
APART = {
    "server": {"server", "wire", "platform"},
    "pam": {"pam", "platform"},
}

# The rooms of a program, lowest first, each including only its own room and those below it
# (docs/DESIGN.md): "" is the files of the folder itself. Rooms in one group do not include one
# another. The files that wire every room together are above them all.
ROOMS = {
    "server": [("threads", "net"), ("store", "sms"), ("",), ("http",)],
}
ROOM_TOPS = {"server/main.cpp"}

# Folders outside the product: tests, benchmarks and fuzz harnesses may include anything, and
# nothing of the product may include them.
UNCHECKED = {"tests", "bench", "fuzz"}

SOURCE_SUFFIXES = (".cpp", ".h", ".hpp", ".cc", ".cxx")
# Folders a walk of a tree that is not a git checkout never enters: build trees (any folder
# holding a CMakeCache.txt is one too), the fuzz corpora and what the fuzzers found.
SKIPPED_DIRS = {".git", ".cache", "out", "corpus", "artifacts", "__pycache__"}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def allowed_map():
    """Folder -> the set of folders it may include."""
    allowed = {}
    below = set()
    for group in TOKEN_LAYERS:
        below |= set(group)
        for folder in group:
            allowed[folder] = set(below)
    for group in FACES:
        for folder in group:
            allowed[folder] = below | set(group)
    allowed.update(APART)
    for folder, below_it in SKIPPED_BELOW.items():
        allowed[folder] -= set(below_it)
    return allowed


ALLOWED = allowed_map()


def rank_of(folder):
    for rank, group in enumerate(TOKEN_LAYERS + FACES):
        if folder in group:
            return rank
    return None


def why_not(folder, to):
    """Why folder may not include a header of the folder to."""
    if to in SKIPPED_BELOW.get(folder, {}):
        return SKIPPED_BELOW[folder][to]
    if folder in APART:
        return f"{folder}/ may include only " + ", ".join(sorted(f + "/" for f in APART[folder]))
    if to in UNCHECKED:
        return f"the product never includes {to}/"
    if to in APART:
        return f"{to}/ is a program of its own, not a layer of the token"
    mine, theirs = rank_of(folder), rank_of(to)
    if mine is not None and theirs is not None and theirs >= len(TOKEN_LAYERS) \
            and mine >= len(TOKEN_LAYERS):
        return f"{folder}/ and {to}/ are faces of their own"
    return f"{to}/ is a layer above {folder}/"


def room_of(relpath):
    parts = relpath.replace(os.sep, "/").split("/")
    return parts[1] if len(parts) > 2 else ""


def room_rank(folder, room):
    for rank, group in enumerate(ROOMS[folder]):
        if room in group:
            return rank
    return None


def room_name(folder, room):
    return f"{folder}/{room}/" if room else f"{folder}/ itself"


def room_problem(folder, rel, target):
    """Why the file rel may not include target, a file of the same folder; None when it may."""
    if folder not in ROOMS or rel.replace(os.sep, "/") in ROOM_TOPS:
        return None
    mine, theirs = room_of(rel), room_of(target)
    if mine == theirs:
        return None
    a, b = room_rank(folder, mine), room_rank(folder, theirs)
    if a is None or b is None:
        return None  # reported once per room, below
    if b < a:
        return None
    if b == a:
        return f"{room_name(folder, mine)} and {room_name(folder, theirs)} are rooms side by side"
    return f"{room_name(folder, theirs)} is a room above {room_name(folder, mine)}"


def source_files(root):
    """The tree's C++ files, relative to root: git's list in a checkout, else a walk."""
    try:
        top = subprocess.run(["git", "-C", root, "rev-parse", "--show-toplevel"],
                             capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        top = ""
    if top and os.path.realpath(top) == os.path.realpath(root):
        out = subprocess.run(
            ["git", "-C", root, "ls-files", "-z", "--cached", "--others", "--exclude-standard",
             "--"] + ["*" + s for s in SOURCE_SUFFIXES],
            capture_output=True, check=True).stdout.decode()
        files = sorted({f for f in out.split("\0") if f})
        return [f for f in files if os.path.isfile(os.path.join(root, f))]
    files = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(
            d for d in dirnames
            if d not in SKIPPED_DIRS and not d.startswith("build")
            and not os.path.exists(os.path.join(dirpath, d, "CMakeCache.txt")))
        for name in sorted(filenames):
            if name.endswith(SOURCE_SUFFIXES):
                files.append(os.path.relpath(os.path.join(dirpath, name), root))
    return files


def top_folder(relpath):
    parts = relpath.replace(os.sep, "/").split("/")
    return parts[0] if len(parts) > 1 else ""


def resolve(root, including, target):
    """The included file's path relative to root, or None when it names nothing of the tree."""
    here = os.path.dirname(including)
    beside = os.path.normpath(os.path.join(here, target))
    if not beside.startswith("..") and os.path.isfile(os.path.join(root, beside)):
        return beside
    from_top = os.path.normpath(target)
    if from_top.startswith(".."):
        return None
    # A path under a folder of the tree is that folder's header even when it is generated or
    # missing: the climb is in the include line, not in the file.
    if os.path.isfile(os.path.join(root, from_top)) or top_folder(from_top) in ALLOWED \
            or top_folder(from_top) in UNCHECKED:
        return from_top
    return None


def check(root):
    """The climbing includes, as printable lines, and the folders not in the table."""
    problems = []
    unknown = set()
    for rel in source_files(root):
        folder = top_folder(rel)
        if not folder or folder in UNCHECKED:
            continue
        if folder not in ALLOWED:
            unknown.add(folder)
            continue
        if folder in ROOMS and rel.replace(os.sep, "/") not in ROOM_TOPS \
                and room_rank(folder, room_of(rel)) is None:
            unknown.add(f"{folder}/{room_of(rel)}")
        try:
            with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                lines = f.readlines()
        except OSError as e:
            problems.append(f"{rel}: cannot be read: {e.strerror}")
            continue
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = resolve(root, rel, m.group(1))
            if target is None:
                continue
            to = top_folder(target)
            if to == folder:
                why = room_problem(folder, rel, target)
                if why:
                    problems.append(f"{rel}:{number}: includes \"{m.group(1)}\": {why}")
                continue
            if not to or to in ALLOWED[folder]:
                continue
            problems.append(f"{rel}:{number}: includes \"{m.group(1)}\": {why_not(folder, to)}")
    for folder in sorted(unknown):
        problems.append(f"{folder}/: a folder of C++ files that scripts/check-layers.py does not "
                        f"place; add it to its table of layers or rooms")
    return problems


def main(argv):
    if len(argv) > 2 or (len(argv) == 2 and argv[1].startswith("-")):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = argv[1] if len(argv) == 2 else os.path.join(os.path.dirname(__file__), "..")
    root = os.path.realpath(root)
    if not os.path.isdir(root):
        print(f"check-layers: {root}: not a folder", file=sys.stderr)
        return 2
    problems = check(root)
    if problems:
        print(f"includes that climb a layer (docs/DESIGN.md): {len(problems)}")
        for p in problems:
            print("  " + p)
        return 1
    print("layers: every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
