# SPDX-License-Identifier: MIT
# Silences, in a recording (raw s16le mono 48 kHz), every burst of sound
# shorter than MAX_MS after at least BEFORE_MS of silence and before at
# least AFTER_MS, and says how many there were and how long:
#   drop_clicks.py IN OUT MAX_MS BEFORE_MS AFTER_MS
# Wine's audio driver runs in the program's process and stops with it; on
# Wine 10, as the process goes on, it plays some 0.2 ms of what it held at
# the stop before the program drops the rest (tests/e2e/cases/stop.sh).
import sys
from array import array

RATE = 48000
LOUD = 100  # of 32768, as tone_scan counts a sample as sound


def main():
    src, dst = sys.argv[1], sys.argv[2]
    max_ms, before_ms, after_ms = float(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
    samples = array("h")
    with open(src, "rb") as f:
        samples.frombytes(f.read())
    loud = [i for i, s in enumerate(samples) if abs(s) > LOUD]
    max_n, before_n, after_n = (int(ms * RATE / 1000) for ms in (max_ms, before_ms, after_ms))
    # Runs of loud samples, joined where under a ms apart.
    runs = []
    for i in loud:
        if runs and i - runs[-1][1] <= RATE // 1000:
            runs[-1][1] = i
        else:
            runs.append([i, i])
    dropped = []
    for k, (a, b) in enumerate(runs):
        before = a - (runs[k - 1][1] if k > 0 else -before_n - 1)
        after = (runs[k + 1][0] if k + 1 < len(runs) else len(samples) + after_n + 1) - b
        if b - a < max_n and before > before_n and after > after_n:
            for i in range(a, b + 1):
                samples[i] = 0
            dropped.append(f"{(b - a + 1) * 1000 / RATE:.2f} ms at {a * 1000 / RATE:.1f} ms")
    with open(dst, "wb") as f:
        f.write(samples.tobytes())
    print(f"{len(dropped)} clicks" + (": " + ", ".join(dropped) if dropped else ""))


main()
