#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# The pieces of sound tone_scan finds in a recording (`tone_scan --list`),
# read here for every caller: the benchmark imports it, the end-to-end cases
# run it.
#
#   tone_list.py TONE_SCAN figures FILE     whole tones, whole rests and the cycle
#   tone_list.py TONE_SCAN first FILE       ms to the first sound; 99999 if silent
#   tone_list.py TONE_SCAN last-stall FILE  ms to the first sound after the last
#                                           silence of over 100 ms; 0 if none
#   tone_list.py TONE_SCAN last FILE        ms to the onset of the last sound; 0 if silent
#   tone_list.py TONE_SCAN faults FILE      every tone or rest off its length and
#                                           every dip, a line each: ms, what
import subprocess
import sys
from dataclasses import dataclass


@dataclass(frozen=True)
class Piece:
    """One stretch of sound: a tone, or part of one."""
    index: int
    onset_ms: float  # from the start of the recording
    length_ms: float
    hz: float
    alias_db: float  # strongest component that is no odd harmonic, against the fundamental
    dip_ms: float  # the longest quiet stretch inside it
    rms_db: float  # dBFS while it sounds, its fades left out

    @property
    def end_ms(self):
        return self.onset_ms + self.length_ms


def parse(text):
    """Pieces from tone_scan --list's lines: index, then figures each with its unit."""
    pieces = []
    for line in text.splitlines():
        f = line.split("\t")
        if len(f) >= 7 and f[0].isdigit():
            pieces.append(Piece(int(f[0]), *(float(x.split()[0]) for x in f[1:7])))
    return pieces


def pieces(tone_scan, path):
    """Every piece of sound tone_scan finds in the recording at PATH."""
    out = subprocess.run([str(tone_scan), "--list", "--cycles", "0", str(path)], capture_output=True, text=True)
    return parse(out.stdout)


def figures(ps):
    """Figures of a recording whatever its faults: how many tones are 50 +/- 2 ms long (the last, cut by the
    end of the recording, not counted), how many rests 20 +/- 2 ms, and the mean cycle from one 100 Hz tone to
    the next."""
    judged = list(zip(ps, ps[1:]))
    whole = sum(48 <= a.length_ms <= 52 for a, _ in judged)
    rests = sum(18 <= b.onset_ms - a.end_ms <= 22 for a, b in judged)
    roots = [a.onset_ms for a, _ in judged if 98.5 < a.hz < 101.5]
    text = f"tones 50 +/- 2 ms: {whole} of {len(judged)}, rests 20 +/- 2 ms: {rests}"
    if len(roots) > 1:
        text += f", cycle {(roots[-1] - roots[0]) / (len(roots) - 1) / 1000:.3f} s"
    return text


def first_ms(ps):
    return int(ps[0].onset_ms) if ps else 99999


def last_ms(ps):
    return int(ps[-1].onset_ms) if ps else 0


def last_stall_ms(ps):
    """Where the sound begins again after the last silence of over 100 ms (a stall)."""
    at = 0.0
    for a, b in zip(ps, ps[1:]):
        if b.onset_ms - a.end_ms > 100:
            at = b.onset_ms
    return int(at)


def faults(ps):
    """Where the pieces break the pattern's lengths, whatever their pitch: ms into the recording and what."""
    found = []
    judged = list(zip(ps, ps[1:]))  # the last piece, cut by the end of the recording, is not judged
    for a, b in judged:
        if abs(a.length_ms - 50) > 2:
            found.append(f"{a.onset_ms:.1f} tone of {a.length_ms:.1f} ms")
        if a.dip_ms >= 1:
            found.append(f"{a.onset_ms:.1f} dip of {a.dip_ms:.1f} ms")
        if abs(b.onset_ms - a.end_ms - 20) > 2:
            found.append(f"{a.end_ms:.1f} rest of {b.onset_ms - a.end_ms:.1f} ms")
    return "\n".join(found)


def main(argv):
    commands = {"figures": figures, "first": first_ms, "last": last_ms, "last-stall": last_stall_ms, "faults": faults}
    if len(argv) != 4 or argv[2] not in commands:
        sys.exit("usage: tone_list.py TONE_SCAN figures|first|last|last-stall|faults FILE")
    print(commands[argv[2]](pieces(argv[1], argv[3])))


if __name__ == "__main__":
    main(sys.argv)
