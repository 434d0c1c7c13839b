#!/usr/bin/env python3
"""The engine's folders include downwards only: each may include the folders below it in LAYERS
(and the base, common/), never one above it, so no two folders include each other.

usage: include_layers.py <engine/src>
"""
import os
import re
import sys

# Lowest first. cfb/ stands apart: it includes nothing of the engine, and writers/ use it.
LAYERS = ["text", "model", "mime", "readers", "run", "writers", "net", "commands", "main.cpp"]
ALONE = {"cfb": set(), "writers": {"cfb"}, "commands": {"cfb"}}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path):
    return path.split("/", 1)[0]


def allowed(src, dst):
    if src == dst or dst == "common":
        return True
    if dst == "cfb":
        return "cfb" in ALONE.get(src, set())
    if src == "cfb":
        return False
    return dst in LAYERS and src in LAYERS and LAYERS.index(dst) < LAYERS.index(src)


def main():
    root = sys.argv[1]
    wrong = []
    for here, _, names in os.walk(root):
        for name in names:
            if not name.endswith((".cpp", ".hpp")):
                continue
            path = os.path.relpath(os.path.join(here, name), root)
            src = folder_of(path)
            if src not in LAYERS and src not in ALONE:
                wrong.append(f"{path}: folder {src} has no place among the layers")
                continue
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                for inc in INCLUDE.findall(f.read()):
                    dst = folder_of(inc)
                    if "/" not in inc:
                        wrong.append(f"{path}: includes \"{inc}\", which names no folder")
                    elif not allowed(src, dst):
                        wrong.append(f"{path}: {src}/ includes \"{inc}\" from {dst}/, which stands above it")
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
