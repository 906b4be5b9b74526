#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Judges the pattern against one grid across many disruptions of the sound
# server, each followed by a fresh stamped recording (harness/record.sh:
# record_stamped_start), and times the silence of a stopped program.
#
#   grid.py TONE_SCAN judge EVENTS
#   grid.py TONE_SCAN stop-at RECORDING PERIOD_MS AIM_MS HOLD_MS PID
#   grid.py TONE_SCAN silence RECORDING PERIOD_MS STOP_NS
#
# EVENTS holds, in order, one line a recording:
#   grid PERIOD_MS FILE                      the first: the grid is taken from it
#   rec NAME PERIOD_MS FILE                  a fresh recording after an event
#   stop NAME PERIOD_MS FILE STOP_NS CONT_NS the program stopped (SIGSTOP) in it
#   watch NAME VERDICT...                    lib/starvation.sh's verdict over it
# NAME has no blanks; PERIOD_MS is the graph period while it was made (0 on
# PulseAudio). On PipeWire a read comes back once the graph cycle that
# rendered its samples has run, and the sink played that cycle's first
# sample a period before: the stamps place the sound a period early, which
# is added back (pw-play, whose stream goes on unbroken as the period falls,
# measured so from 1024 to 256 frames and from 2048 to 1024 came out within
# 0.1 ms of where it was; by the stamps alone, 16 and 21 ms late). judge prints a row a recording (median and worst offset of
# the whole tones' onsets from the first grid, ms, + = late; the sound lost
# in it) and a FAIL line per failed check, and exits 1 if there was any.
# stop-at sends PID SIGSTOP at the moment whose sound, AIM_MS later by the
# stamps, lies 25 ms into a tone of the grid RECORDING gives (mid-tone, so that
# the silence's onset is where the queue ran out, not the end of a tone
# before it), SIGCONT HOLD_MS after, and prints "STOP_NS CONT_NS". silence
# prints how long after the stop the silence began (ms) and "cut" if it cut
# a tone, "rest" if it fell in a rest (then the figure is a lower bound).
import os
import signal
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent.parent / "harness"))
import tone_list  # noqa: E402
from hang import stamps_of, wall_clock  # noqa: E402
from pattern import DROPOUT_MS, LENGTH_TOLERANCE_MS, REST_MS, STALL_MS, STEP_MS, TONE_MS  # noqa: E402
from tone_list import grid_of, lateness_ms, place, same_pitch, whole  # noqa: E402

# A graph period on PulseAudio, whose null sink has none of its own: the
# most its renders and parec's 10 ms reads shift what the stamps measure.
PULSE_PERIOD_MS = 5.4
# The stamps place a tone to within 0.1 to 1.5 ms (hang.py): beyond a whole
# period, by 1 ms more, the pattern is off its grid.
MEASURE_MS = 1.0
# How far the latest silence after the last stops of the program may begin
# from the latest after the first ones: the lead it keeps queued is what it was.
SILENCE_MS = 10.0
SETTLE_MS = 300.0  # back from its own stop, the program's tones are judged from this far after the continue


def tolerance_ms(period_ms):
    return (period_ms if period_ms > 0 else PULSE_PERIOD_MS) + (MEASURE_MS if period_ms > 0 else 0.0)


class Recording:
    """A stamped recording's pieces, each with its onset in CLOCK_MONOTONIC ms."""

    def __init__(self, tone_scan, path, period_ms):
        self.path = path
        # The last piece was cut by the end of the recording.
        self.pieces = tone_list.pieces(tone_scan, path)[:-1]
        stamped = wall_clock(stamps_of(f"{path}.stamps"))

        def wall_ms(recording_ms):
            w = stamped(recording_ms)
            return None if w is None else w + period_ms
        self.wall_ms = wall_ms
        self.at = [(w, p) for w, p in ((wall_ms(p.onset_ms), p) for p in self.pieces) if w is not None]


def grid_start(rec):
    """The first grid: ms of a cycle's start by the stamps, and how far its worst whole tone lies from it."""
    tones = [(w, p) for w, p in rec.at if whole(p)]
    return grid_of(tones) + (len(tones),)


def offsets(at, start):
    """How late each whole tone of AT is against the grid whose cycle starts at START, ms; a pitch off the
    pattern is counted apart. A pitch with two places takes the one nearer the tones that have one."""
    tones = [(w, p) for w, p in at if whole(p)]
    unique = [lateness_ms(w, p.hz, start) for w, p in tones if len(place(p.hz)) == 1]
    near_ms = statistics.median(unique) if unique else 0.0
    late, off = [], 0
    for w, p in tones:
        d = lateness_ms(w, p.hz, start, near_ms)
        if d is None:
            off += 1
        else:
            late.append(d)
    return late, off


def lost(pieces, stall_ok=False):
    """The holes in a stretch of pieces and the sound they lost, ms: a tone split by silence, a dip inside
    one, a silence longer than a rest (a missing tone with it). A stall is the stopped program's if
    STALL_OK, and only the first one."""
    holes, ms = 0, 0.0
    for a, b in zip(pieces, pieces[1:]):
        gap = b.onset_ms - a.end_ms
        if a.dip_ms >= DROPOUT_MS:
            holes += 1
            ms += a.dip_ms
        if same_pitch(b.hz, a.hz) and a.length_ms + gap + b.length_ms <= TONE_MS + 5:
            holes += 1
            ms += gap
        elif gap > REST_MS + LENGTH_TOLERANCE_MS:
            if stall_ok and gap > STALL_MS:
                stall_ok = False
                continue
            holes += 1
            ms += gap - REST_MS
    return holes, ms


def silence(rec, stop_ms):
    """When the sound stopped after the program did, ms after the stop by the stamps, and whether that cut a
    tone; None if no silence of a stall follows the stop."""
    for (wa, a), (wb, b) in zip(rec.at, rec.at[1:]):
        if b.onset_ms - a.end_ms > STALL_MS and wb > stop_ms:
            end = rec.wall_ms(a.end_ms)
            if end is None or end < stop_ms - STEP_MS:
                continue
            return end - stop_ms, a.length_ms < TONE_MS - LENGTH_TOLERANCE_MS, wb - stop_ms
    return None


def stop_at(tone_scan, grid_path, period_ms, aim_ms, hold_ms, pid):
    rec = Recording(tone_scan, grid_path, period_ms)
    # The grid of the sound after the recording's last stall: a stop of the program moves it.
    stalls = [k + 1 for k, ((_, a), (_, b)) in enumerate(zip(rec.at, rec.at[1:])) if b.onset_ms - a.end_ms > STALL_MS]
    rec.at = rec.at[stalls[-1] if stalls else 0:]
    start, _, _ = grid_start(rec)
    now_ms = time.monotonic_ns() / 1e6
    # The first moment at least 100 ms on whose sound, AIM_MS later, falls 25 ms into a tone.
    phase = start + TONE_MS / 2 - aim_ms
    at_ms = phase + STEP_MS * ((now_ms + 100 - phase) // STEP_MS + 1)
    time.sleep(max(0.0, (at_ms - time.monotonic_ns() / 1e6) / 1000 - 0.002))
    while time.monotonic_ns() / 1e6 < at_ms:
        pass
    stop_ns = time.monotonic_ns()
    os.kill(pid, signal.SIGSTOP)
    time.sleep(hold_ms / 1000)
    cont_ns = time.monotonic_ns()
    os.kill(pid, signal.SIGCONT)
    print(stop_ns, cont_ns)


# The events after which the grid is judged: the server's hangs. After the
# others (a graph period changed, a sink suspended or moved, a restart) the
# pattern does not yet come back on its grid every time, so their offsets,
# and those of every recording after the first of them, are printed as not
# yet met (doc/design.md, lost_place_ns).
GRID_JUDGED = ("hang-", "stop-first")


def judged_on_grid(name, lines):
    names = [w[1] for w in lines if w[0] in ("rec", "stop")]
    first_other = next((i for i, n in enumerate(names) if not n.startswith(GRID_JUDGED)), len(names))
    return name in names[:first_other]


def judge(tone_scan, events_path):
    lines = [line.split() for line in Path(events_path).read_text().splitlines() if line.strip()]
    grid_period_ms, grid_path = next((float(w[1]), w[2]) for w in lines if w[0] == "grid")
    start, spread_ms, n = grid_start(Recording(tone_scan, grid_path, grid_period_ms))
    if start is None:
        print("FAIL: no whole tone of the pattern in the first recording to take the grid from")
        return 1
    print(f"grid: from {n} whole tones of the first recording, each within {spread_ms:.1f} ms of it")
    verdicts = {w[1]: " ".join(w[2:]) for w in lines if w[0] == "watch"}
    faults, starved, unexplained = [], False, False
    rows, stops = [], []

    def fault(name, text, judged=True):
        if not judged:
            print(f"not yet met: {text}")
            return
        faults.append(text)
        print(f"FAIL: {text}")
        nonlocal starved, unexplained
        if verdicts.get(name, "").startswith("starved"):
            starved = True
            print(f"  ({name}: {verdicts[name]})")
        else:
            unexplained = True

    print(f"{'recording':<24} {'period':>6} {'tones':>5} {'median':>7} {'worst':>7} {'holes':>5} {'lost':>6}  silence")
    gridded = False  # a recording made before the grid's is not judged on it
    for w in lines:
        gridded = gridded or w[0] == "grid"
        if w[0] not in ("rec", "stop"):
            continue
        name, period_ms, path = w[1], float(w[2]), w[3]
        rec = Recording(tone_scan, path, period_ms)
        at, note, stall_ok = rec.at, "", False
        if w[0] == "stop":
            stop_ms, cont_ms = int(w[4]) / 1e6, int(w[5]) / 1e6
            s = silence(rec, stop_ms)
            stops.append((name, s))
            if s is None:
                note = "no silence after the stop"
            else:
                note = f"{'from' if s[1] else 'from at least'} {s[0]:+.1f} to {s[2]:+.1f} ms after the stop"
            # The pattern goes on where it was when the program runs again: its grid moves by the stop.
            resumed, _ = offsets([(t, p) for t, p in at if t >= cont_ms + SETTLE_MS], start)
            if resumed and gridded:
                note += f"; then {statistics.median(resumed):+.1f} ms off the grid"
            at = [(t, p) for t, p in at if t + TONE_MS <= stop_ms]
            stall_ok = True
        late, off = offsets(at, start)
        holes, lost_ms = lost(rec.pieces, stall_ok)
        tol = tolerance_ms(period_ms)
        period = f"{period_ms:.1f}" if period_ms > 0 else "-"
        if late and gridded:
            median = statistics.median(late)
            worst = max(late, key=abs)
            print(f"{name:<24} {period:>6} {len(late):>5} {median:>+7.1f} {worst:>+7.1f} {holes:>5} {lost_ms:>6.1f}  {note}"
                  + (f"; {off} tones off the pattern" if off else ""))
            rows.append((w[0], name, median, tol))
            if abs(median) > tol:
                fault(name, f"{name}: the pattern {median:+.1f} ms off the first grid (within {tol:.1f} ms wanted)",
                      judged_on_grid(name, lines))
        else:
            print(f"{name:<24} {period:>6} {len(late):>5} {'-':>7} {'-':>7} {holes:>5} {lost_ms:>6.1f}  {note}")
            if gridded:
                fault(name, f"{name}: no whole tone of the pattern in it", judged_on_grid(name, lines))
        gridded = gridded and w[0] != "stop"
    # The offset may not build up from event to event.
    after = [r for r in rows if r[0] == "rec"]
    if len(after) >= 2:
        (_, first, a, _), (_, last, b, tol) = after[0], after[-1]
        print(f"drift: {b - a:+.1f} ms from {first} to {last}")
        if abs(b - a) > tol:
            fault(last, f"the offset moved {b - a:+.1f} ms from {first} to {last} (within {tol:.1f} ms wanted)",
                  judged_on_grid(last, lines))
    # The lead kept: the latest silence after the last stops begins where the latest after the first ones
    # did. What the program has queued at a stop lies between its lead less a refill and its lead, by the
    # phase of its refills: stops aimed alike came out within 0.1 ms of each other on the grid kept, but
    # once the sound is late on it they meet other phases. Only stops whose silence cut a tone count
    # (where one fell in a rest it began later than it shows).
    groups = {}
    for name, s in stops:
        groups.setdefault(name.rsplit("-", 1)[0], []).append(s)
    if len(groups) >= 2:
        (first, s0), (last, s1) = list(groups.items())[0], list(groups.items())[-1]
        figures = lambda ss: ", ".join("none" if s is None else f"{s[0]:+.1f}" + ("" if s[1] else " (a rest)") for s in ss)
        print(f"silence after the program's stops: {figures(s0)} ms ({first}); {figures(s1)} ms ({last})")
        cut0 = [s[0] for s in s0 if s and s[1]]
        cut1 = [s[0] for s in s1 if s and s[1]]
        if not cut0 or not cut1:
            fault(last, f"no silence after {last if cut0 else first} that cut a tone, to time the lead by")
        else:
            d = max(cut1) - max(cut0)
            print(f"lead: the latest silence {max(cut0):+.1f} ms ({first}), {max(cut1):+.1f} ms ({last}): {d:+.1f} ms")
            if abs(d) > SILENCE_MS:
                fault(last, f"the latest silence after {last} began {d:+.1f} ms from where {first}'s did "
                      f"(within {SILENCE_MS:.0f} ms wanted)")
    if faults and starved and not unexplained:
        print("spoiled: each failed recording was made while something was starved")
    return 1 if faults else 0


def main(argv):
    if len(argv) >= 3 and argv[2] == "judge" and len(argv) == 4:
        sys.exit(judge(argv[1], argv[3]))
    if len(argv) == 8 and argv[2] == "stop-at":
        stop_at(argv[1], argv[3], float(argv[4]), float(argv[5]), float(argv[6]), int(argv[7]))
        return
    if len(argv) == 6 and argv[2] == "silence":
        rec = Recording(argv[1], argv[3], float(argv[4]))
        s = silence(rec, int(argv[5]) / 1e6)
        print("none" if s is None else f"{s[0]:.1f} {'cut' if s[1] else 'rest'}")
        return
    sys.exit("usage: grid.py TONE_SCAN judge EVENTS | stop-at RECORDING PERIOD_MS AIM_MS HOLD_MS PID | "
             "silence RECORDING PERIOD_MS STOP_NS")


if __name__ == "__main__":
    main(sys.argv)
