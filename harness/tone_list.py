#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# The pieces of sound tone_scan finds in a recording (`tone_scan --list`),
# read here for every caller, and what the tests and the benchmark take from
# them: figures, faults and the grid the tones lie on. The benchmark and
# tests/e2e's judges import it, the end-to-end cases run it.
#
#   tone_list.py TONE_SCAN figures FILE     whole tones, whole rests and the cycle
#   tone_list.py TONE_SCAN first FILE       ms to the first sound; 99999 if silent
#   tone_list.py TONE_SCAN last-stall FILE  ms to the first sound after the last
#                                           stall (a silence of over stall_ms); 0 if none
#   tone_list.py TONE_SCAN last FILE        ms to the onset of the last sound; 0 if silent
#   tone_list.py TONE_SCAN faults FILE      every tone or rest off its length and
#                                           every dip, a line each: ms, what
#
# The pattern's figures and limits are tools/pattern.txt's (pattern.py).
import statistics
import subprocess
import sys
from dataclasses import dataclass

from pattern import CYCLE_HZ, CYCLE_MS, DROPOUT_MS, LENGTH_TOLERANCE_MS, REST_MS, STALL_MS, STEP_MS, TONE_MS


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


def whole(p):
    """A whole tone: as long as the pattern's, within the tolerance, with no dropout inside."""
    return abs(p.length_ms - TONE_MS) <= LENGTH_TOLERANCE_MS and p.dip_ms < DROPOUT_MS


def figures(ps):
    """Figures of a recording whatever its faults: how many tones are of the pattern's length (the last, cut
    by the end of the recording, not counted), how many rests, and the mean cycle from one cycle start (a
    tone within 1.5 Hz of the first of the cycle) to the next."""
    judged = list(zip(ps, ps[1:]))
    tones = sum(TONE_MS - LENGTH_TOLERANCE_MS <= a.length_ms <= TONE_MS + LENGTH_TOLERANCE_MS for a, _ in judged)
    rests = sum(REST_MS - LENGTH_TOLERANCE_MS <= b.onset_ms - a.end_ms <= REST_MS + LENGTH_TOLERANCE_MS
                for a, b in judged)
    roots = [a.onset_ms for a, _ in judged if CYCLE_HZ[0] - 1.5 < a.hz < CYCLE_HZ[0] + 1.5]
    text = (f"tones {TONE_MS:.0f} +/- {LENGTH_TOLERANCE_MS:.0f} ms: {tones} of {len(judged)}, "
            f"rests {REST_MS:.0f} +/- {LENGTH_TOLERANCE_MS:.0f} ms: {rests}")
    if len(roots) > 1:
        text += f", cycle {(roots[-1] - roots[0]) / (len(roots) - 1) / 1000:.3f} s"
    return text


def first_ms(ps):
    return int(ps[0].onset_ms) if ps else 99999


def last_ms(ps):
    return int(ps[-1].onset_ms) if ps else 0


def last_stall_ms(ps):
    """Where the sound begins again after the last stall (a silence of over STALL_MS)."""
    at = 0.0
    for a, b in zip(ps, ps[1:]):
        if b.onset_ms - a.end_ms > STALL_MS:
            at = b.onset_ms
    return int(at)


def faults(ps):
    """Where the pieces break the pattern's lengths, whatever their pitch: ms into the recording and what."""
    found = []
    judged = list(zip(ps, ps[1:]))  # the last piece, cut by the end of the recording, is not judged
    for a, b in judged:
        if abs(a.length_ms - TONE_MS) > LENGTH_TOLERANCE_MS:
            found.append(f"{a.onset_ms:.1f} tone of {a.length_ms:.1f} ms")
        if a.dip_ms >= DROPOUT_MS:
            found.append(f"{a.onset_ms:.1f} dip of {a.dip_ms:.1f} ms")
        if abs(b.onset_ms - a.end_ms - REST_MS) > LENGTH_TOLERANCE_MS:
            found.append(f"{a.end_ms:.1f} rest of {b.onset_ms - a.end_ms:.1f} ms")
    return "\n".join(found)


def breaks(ps):
    """What breaks the pattern, each as (from, to, kind, ms) in ms of the recording: a dropout inside a
    piece, a hole between two pieces of a tone, a tone cut short or too long, a rest of the wrong length."""
    found = []
    for a, b in zip(ps, ps[1:] + [None]):
        if a.dip_ms >= DROPOUT_MS:
            found.append((a.onset_ms, a.end_ms, "dropout", a.dip_ms))
        if b is None:
            break
        silence = b.onset_ms - a.end_ms
        if silence < REST_MS - LENGTH_TOLERANCE_MS:
            found.append((a.end_ms, b.onset_ms, "hole", silence))
        elif abs(a.length_ms - TONE_MS) > LENGTH_TOLERANCE_MS:
            found.append((a.onset_ms, a.end_ms, "cut tone" if a.length_ms < TONE_MS else "long tone", a.length_ms))
        if silence > REST_MS + LENGTH_TOLERANCE_MS:
            found.append((a.end_ms, b.onset_ms, "wrong rest", silence))
    return found


# Two grids are taken of the tones. The end-to-end judges (tests/e2e) take one
# of the pattern's own step from onsets on the system's clock, each tone placed by
# its pitch; the benchmark fits the slot's length as well, on the recording's
# sample clock, counting slots from the first cycle start.

def same_pitch(hz, want_hz):
    """Within 0.5 % of WANT_HZ: the pitch of a place in the cycle, or of the piece before of a split tone."""
    return abs(hz - want_hz) <= 0.005 * want_hz


def place(hz):
    """The places in the cycle a tone of this pitch may have."""
    return [p for p, f in enumerate(CYCLE_HZ) if same_pitch(hz, f)]


def grid_of(tones):
    """The grid of whole tones heard in a row, each (onset ms, piece): ms of the cycle's start (place 0)
    modulo the cycle, from the tones' onsets and places, and how far the worst of them lies from it."""
    # Places from the pitch, counted on from the first tone whose pitch has one place only.
    anchor = next((k for k, (w, p) in enumerate(tones) if len(place(p.hz)) == 1), None)
    if anchor is None:
        return None, None
    w0 = tones[anchor][0]
    p0 = place(tones[anchor][1].hz)[0]
    starts = [w - STEP_MS * (p0 + round((w - w0) / STEP_MS)) for w, _ in tones]
    start = statistics.median(starts)
    return start, max(abs(s - start) for s in starts)


def lateness_ms(w, hz, start, near_ms=0.0):
    """How late the tone at W is against the grid whose cycle starts at START; None if its pitch is off the
    pattern. Of a pitch that has two places (3200 Hz is 420 ms from itself), the one nearer NEAR_MS late."""
    best = None
    for p in place(hz):
        d = (w - start - p * STEP_MS) % CYCLE_MS
        d = d - CYCLE_MS if d > CYCLE_MS / 2 else d
        best = d if best is None or abs(d - near_ms) < abs(best - near_ms) else best
    return best


def in_slot(hz, slot):
    """Within 1 % of the pitch of the SLOTth tone counted from a cycle start: the benchmark's grid."""
    want_hz = CYCLE_HZ[slot % len(CYCLE_HZ)]
    return abs(hz - want_hz) <= 0.01 * want_hz


def fit_grid(ps):
    """Onset of slot 0 and the slot length, by least squares over whole tones from the first cycle start."""
    start = next((p for p in ps if whole(p) and in_slot(p.hz, 0)), None)
    if start is None:
        return None
    xs, ys = [], []
    for p in ps:
        i = round((p.onset_ms - start.onset_ms) / STEP_MS)
        if i >= 0 and whole(p) and in_slot(p.hz, i):
            xs.append(i)
            ys.append(p.onset_ms)
    if len(xs) < 10:
        return None
    mx, my = statistics.mean(xs), statistics.mean(ys)
    slot = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)
    return my - slot * mx, slot


def placed(ps, grid):
    """Each whole tone's offset from the grid (fit_grid's), following a player that slips: a tone is put in
    the slot nearest its onset less the offset so far; a tone of the wrong pitch for it is a fault."""
    anchor, slot = grid
    offset, out = 0.0, []
    for p in ps:
        if not whole(p):
            continue
        i = round((p.onset_ms - anchor - offset) / slot)
        residual = p.onset_ms - anchor - i * slot
        out.append((p.onset_ms, residual, in_slot(p.hz, i)))
        offset = residual
    return out


def main(argv):
    commands = {"figures": figures, "first": first_ms, "last": last_ms, "last-stall": last_stall_ms, "faults": faults}
    if len(argv) != 4 or argv[2] not in commands:
        sys.exit("usage: tone_list.py TONE_SCAN figures|first|last|last-stall|faults FILE")
    print(commands[argv[2]](pieces(argv[1], argv[3])))


if __name__ == "__main__":
    main(sys.argv)
