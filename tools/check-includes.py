#!/usr/bin/env python3
"""Fails when a source file of the local API includes a header from a layer
above its own: includes in server/src/ point down only.

The layers, bottom first. A file may include headers of its own folder and of
any lower layer, never of its own layer's other folders or of a higher one,
so the domains cannot form a cycle. Where a file is listed by name it has a
layer of its own (the run script contract: providers write scripts, runs play
them).

  0  base/                      clock, ids, log, options, secret box, asio
  1  storage/ http/             database and migration runner; listener, routes
  2  auth/                      users, credentials, sign-in
  3  usage/ notifications/ memory/ connectors/ feedback/
  4  builds/ conversations/ rules/
  5  runs/script.h runs/live_reply.h
  6  providers/
  7  runs/
  8  account/
  9  app/                       main and the assembly of the domains
"""
import pathlib
import re
import sys

LAYERS = {
    "base/": 0,
    "storage/": 1,
    "http/": 1,
    "auth/": 2,
    "usage/": 3,
    "notifications/": 3,
    "memory/": 3,
    "connectors/": 3,
    "feedback/": 3,
    "builds/": 4,
    "conversations/": 4,
    "rules/": 4,
    "runs/script.h": 5,
    "runs/live_reply.h": 5,
    "providers/": 6,
    "runs/": 7,
    "account/": 8,
    "app/": 9,
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def unit(path):
    """The layer entry a path inside src/ belongs to: the longest matching key."""
    keys = [k for k in LAYERS if path == k or (k.endswith("/") and path.startswith(k))]
    return max(keys, key=len) if keys else None


def folder(path):
    return path.rsplit("/", 1)[0]


def main():
    root = pathlib.Path(__file__).resolve().parent.parent / "server" / "src"
    problems = []
    for file in sorted(root.rglob("*")):
        if file.suffix not in (".h", ".cpp"):
            continue
        rel = file.relative_to(root).as_posix()
        own = unit(rel)
        if own is None:
            problems.append(f"{rel}: not in any layer (add its folder to tools/check-includes.py)")
            continue
        for included in INCLUDE.findall(file.read_text(encoding="utf-8")):
            if not (root / included).is_file():
                continue  # a header from outside the local API (common/, generated)
            target = unit(included)
            if target is None:
                problems.append(f"{rel}: includes {included}, which is in no layer")
            elif LAYERS[target] > LAYERS[own] or (
                LAYERS[target] == LAYERS[own] and folder(included) != folder(rel)
            ):
                problems.append(
                    f"{rel}: includes {included} (layer {LAYERS[target]}), "
                    f"not below its own layer {LAYERS[own]}"
                )
    for problem in problems:
        print(f"check-includes: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
