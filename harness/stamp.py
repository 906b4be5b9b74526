# SPDX-License-Identifier: MIT
# Copies a recording from stdin to a file and logs, for every read, when it
# returned (CLOCK_MONOTONIC, ns) and how many bytes had come by then: the
# link between the recording's sample clock and the wall clock.
#
#   parec ... | python3 stamp.py OUT.raw OUT.stamps
import os
import sys
import time

raw_path, stamps_path = sys.argv[1:3]
stamps = []
total = 0
with open(raw_path, "wb", buffering=0) as raw:
    while True:
        data = os.read(0, 1 << 16)
        now = time.monotonic_ns()
        if not data:
            break
        raw.write(data)
        total += len(data)
        stamps.append(f"{now} {total}\n")
# Written once at the end, so the reads above stay prompt.
with open(stamps_path, "w") as f:
    f.writelines(stamps)
