#!/usr/bin/env python3
"""Rewrite the uses of removed globals that the compiler names, and only those.

Moving a group of globals into an object: delete their declarations, add the object,
then feed the build's diagnostics to this script until it changes nothing:

  cmake --preset clang -B build/qualify -DCMAKE_CXX_FLAGS=-ferror-limit=0
  ninja -C build/qualify -k 0 2>&1 | tools/qualify.py --root build/qualify \
        --names a,b,c --prefix 'therefinement.' [--dry]
  ninja -C build/qualify -k 0 2>&1 | tools/qualify.py --root build/qualify \
        --rename 'theddm=model::thepattern.ddm,...'
(with --rename the token, and a qualifier before it such as scan::theddm, is replaced)

For every diagnostic "FILE:LINE:COL: error: 'NAME' was not declared in this scope" (also
"... is not a member of 'ns'" for qualified uses, and clang's "use of undeclared identifier
'NAME'") where NAME is one of --names, the token NAME at exactly LINE:COL (or the NAME
right after a qualifier "ns::" that starts at COL) gets the prefix. Nothing else in the
file is touched, so short names (a, m, w, u, y, ...) are safe. Run the build again and
repeat until no such error is left (some errors only show once others are mended).
Prints what it changed and every diagnostic on a listed name it could not place.
"""
import argparse
import os
import re
import sys
from collections import defaultdict

PATTERNS = [
    re.compile(r"^(?P<file>[^:\s]+):(?P<line>\d+):(?P<col>\d+): error: [‘'](?P<name>\w+)[’'] was not declared in this scope"),
    re.compile(r"^(?P<file>[^:\s]+):(?P<line>\d+):(?P<col>\d+): error: [‘'](?P<name>\w+)[’'] is not a member of [‘'][\w:]+[’']"),
    re.compile(r"^(?P<file>[^:\s]+):(?P<line>\d+):(?P<col>\d+): error: use of undeclared identifier [‘'](?P<name>\w+)[’']"),
    re.compile(r"^(?P<file>[^:\s]+):(?P<line>\d+):(?P<col>\d+): error: no member named [‘'](?P<name>\w+)[’'] in namespace [‘'][\w:]+[’']"),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--names", default="")
    ap.add_argument("--prefix", default="")
    ap.add_argument("--rename", default="", help="NAME=NEW,...: replace the token instead of prefixing it")
    ap.add_argument("--root", default=".", help="directory the compiler's relative paths start from")
    ap.add_argument("--dry", action="store_true")
    args = ap.parse_args()
    names = set(args.names.split(",")) if args.names else set()
    renames = dict(r.split("=", 1) for r in args.rename.split(",") if r)
    names |= set(renames)
    hits = defaultdict(set)
    for raw in sys.stdin:
        line = raw.rstrip("\n")
        for p in PATTERNS:
            mo = p.match(line)
            if mo and mo.group("name") in names:
                f = mo.group("file")
                f = os.path.realpath(f if os.path.isabs(f) else os.path.join(args.root, f))
                hits[f].add((int(mo.group("line")), int(mo.group("col")), mo.group("name")))
                break
    unplaced = []
    changed = 0
    for f, spots in sorted(hits.items()):
        path = f
        with open(path) as fh:
            lines = fh.read().split("\n")
        # right to left within a line so that earlier columns stay valid
        for ln, col, name in sorted(spots, key=lambda t: (t[0], -t[1])):
            text = lines[ln - 1]
            i = col - 1
            ok = False
            new = renames.get(name, args.prefix + name)
            if text.startswith(name, i) and not (i + len(name) < len(text) and (text[i + len(name)].isalnum() or text[i + len(name)] == "_")):
                start = i
                if name in renames:
                    # a qualifier before the old name (scan::theddm) goes with it
                    mb = re.search(r"(?:\w+::)+$", text[:i])
                    if mb:
                        start = mb.start()
                lines[ln - 1] = text[:start] + new + text[i + len(name):]
                ok = True
            else:
                q = re.compile(r"(?:\w+::)+" + re.escape(name) + r"\b")
                mq = q.match(text, i)
                if mq:
                    if name in renames:
                        # a qualified old name: the new text stands without the qualifier
                        lines[ln - 1] = text[:mq.start()] + new + text[mq.end():]
                    else:
                        j = mq.end() - len(name)
                        lines[ln - 1] = text[:j] + args.prefix + text[j:]
                    ok = True
            if ok:
                changed += 1
                print(f"{f}:{ln}:{col}: {name} -> {new}")
            else:
                unplaced.append(f"{f}:{ln}:{col}: {name}: {text.strip()}")
        if not args.dry:
            with open(path, "w") as fh:
                fh.write("\n".join(lines))
    print(f"changed {changed} uses", file=sys.stderr)
    for u in unplaced:
        print("NOT PLACED " + u, file=sys.stderr)


if __name__ == "__main__":
    main()
