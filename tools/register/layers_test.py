#!/usr/bin/env python3
"""Holds tools/register to its layer map: every source file is in a layer of
layers.txt, and every #include "tools/register/NAME.h" names a module of the
same layer or a lower one. With --self-test it first shows that it reports an
include that goes up, and a file in no layer."""
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s+"tools/register/([A-Za-z0-9_]+)\.h"')


def read_map(path):
    layers, where = [], {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            name, sep, modules = line.partition(":")
            if not sep or not modules.split():
                raise SystemExit(f"{path}:{number}: not LAYER: MODULE...")
            for module in modules.split():
                if module in where:
                    raise SystemExit(f"{path}:{number}: {module} is in two layers")
                where[module] = len(layers)
            layers.append(name.strip())
    return layers, where


def faults(folder):
    layers, where = read_map(os.path.join(folder, "layers.txt"))
    found, seen = [], set()
    for name in sorted(os.listdir(folder)):
        stem, ext = os.path.splitext(name)
        if ext not in (".h", ".cc"):
            continue
        seen.add(stem)
        if stem not in where:
            found.append(f"{name}: in no layer of layers.txt")
            continue
        mine = where[stem]
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                other = match.group(1)
                if other not in where:
                    found.append(f"{name}:{number}: includes {other}.h, in no layer")
                elif where[other] > mine:
                    found.append(f"{name}:{number}: includes {other}.h: "
                                 f"{layers[mine]} includes {layers[where[other]]}, "
                                 "a layer above it")
    for module in sorted(set(where) - seen):
        found.append(f"layers.txt: {module} has no file")
    return found


def self_test():
    with tempfile.TemporaryDirectory() as folder:
        def put(name, text):
            with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
                f.write(text)
        put("layers.txt", "low: a\nhigh: b\n")
        put("a.h", '#include "tools/register/b.h"\n')
        put("b.h", '#include "tools/register/a.h"\n')
        put("c.cc", "")
        got = faults(folder)
        want = ["a.h:1: includes b.h: low includes high, a layer above it",
                "c.cc: in no layer of layers.txt"]
        if got != want:
            raise SystemExit(f"self-test: reported {got}, not {want}")


def main():
    args = sys.argv[1:]
    if args[:1] == ["--self-test"]:
        self_test()
        args = args[1:]
    folder = args[0] if args else os.path.dirname(os.path.abspath(__file__))
    found = faults(folder)
    for fault in found:
        print(fault, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
