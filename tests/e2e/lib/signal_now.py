# SPDX-License-Identifier: MIT
# Prints the CLOCK_MONOTONIC ns, then sends SIGNAL (a name without SIG) to
# every PID; run with python3 -S (no site module), which starts sooner
# (helpers.sh: signal_now).
#
#   python3 -S signal_now.py SIGNAL PID...
import os
import signal
import sys
import time

sig = getattr(signal, "SIG" + sys.argv[1])
print(time.monotonic_ns())
for pid in sys.argv[2:]:
    os.kill(int(pid), sig)
