#!/usr/bin/env python3
"""Stands in for the URL opener: records which descriptors it was started with.

Lists /proc/self/fd and keeps the descriptors that are still open afterwards
(the listing's own directory descriptor is closed by then), then writes them
to $LUMENARY_TEST_FD_RECORD.
"""
import os

names = os.listdir("/proc/self/fd")
open_fds = []
for name in names:
    fd = int(name)
    try:
        os.fstat(fd)
    except OSError:
        continue
    open_fds.append(fd)
record = os.environ["LUMENARY_TEST_FD_RECORD"]
with open(record + ".tmp", "w") as out:
    out.write(" ".join(str(fd) for fd in sorted(open_fds)) + "\n")
os.replace(record + ".tmp", record)
