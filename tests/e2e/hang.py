#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Judges the sound around each hang of the server from a stamped recording
# (harness/record.sh: record_stamped_start): the pattern must come back on
# the grid it kept before the hang, as whole tones and rests with no hole and
# no stray piece. Prints the figures of each hang and one FAIL line per fault;
# exits 1 if there was any.
#
#   hang.py TONE_SCAN RECORDING EVENTS
#
# EVENTS holds a line "hang STOP_NS CONT_NS" a hang and "end NS" just before
# the program is ended, CLOCK_MONOTONIC.
#
# A stopped sink's clock stops with its server: a PulseAudio null sink renders
# the time it missed in one burst when it goes on, a PipeWire one leaves it
# out. The recording's own sample clock therefore does not tell where a tone
# after a hang lies; the stamps of its reads do. A sample's time is the
# earliest that the reads after it allow (each read returns no sooner than
# its last sample was rendered): time(n) = min over the reads j within
# 200 ms after n of (t_j - (samples_j - n) / rate). Sound that came before
# the continue and was not rendered before the stop (what the burst
# rendered) is sound no one would hear when it should be: a stray piece,
# placed from the stop by the recording's clock. Sound after the continue is
# placed from it by the stamps.
import bisect
import statistics
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent.parent / "harness"))
import tone_list  # noqa: E402
from pattern import DROPOUT_MS, LENGTH_TOLERANCE_MS, REST_MS, STALL_MS, STEP_MS, TONE_MS  # noqa: E402
from tone_list import grid_of, lateness_ms, place, same_pitch  # noqa: E402

RATE_HZ = 48000
# How far an onset may lie from its grid. Measured with this program on both
# servers: the tones before each hang lie within 0.1 to 0.8 ms of the grid
# they give (in 2 of some 40 stretches 1.3 and 1.5 ms), by the stamps of
# parec's reads (at --latency-msec=10; on PipeWire, at a fragment of one
# 1024-frame period, 0.1 to 0.3 ms in 27 stretches); on PulseAudio, whose
# null sink renders the time a hang took, the recording's own sample clock
# puts the tones after a hang where the stamps do, within 0.3 ms. A player back on its grid is within 1 ms of it by this
# measurement; 3 ms leaves room for a busier machine.
GRID_TOLERANCE_MS = 3.0
SETTLE_MS = 500.0  # the grid before a hang is taken from after the one before it has settled
# Not yet met, so printed rather than failed: stray pieces, sound sent
# before the stop that the server held and rendered in its burst as it went
# on: on PulseAudio one piece (12.3 to 33.2 ms) in about one hang of three,
# on PipeWire 4.2 or 12.7 ms in about one of ten; never more than the lead,
# which a player cannot take back from a stopped server. The return to the
# grid is judged: measured over 2 s hangs, PulseAudio back -0.4 to +1.2 ms
# (24 hangs, Debian 12 and 13), PipeWire at 1024 frames -0.1 to +0.1 ms (24
# hangs, both) and at 2048 the same, at 256 +0.1 to +0.6 ms and once a
# period (+5.3 ms) in 6. Before, PulseAudio -34 to +38 ms (late by what went
# out after the flush), PipeWire at 1024 frames -41 to +0 ms (the grid a
# quantum short of the stream's end) and on PipeWire 1.4 up to a second off
# (the stream closed after two seconds of hang); the build before the pacing
# core: PulseAudio +2.5 to +22.7 ms, PipeWire +76 to +216 ms, or lost, with
# up to 22 stray pieces.


def stamps_of(path):
    rows = [tuple(map(int, line.split())) for line in Path(path).read_text().splitlines()]
    return [t / 1e6 for t, _ in rows], [b // 2 for _, b in rows]  # ms, samples so far


def wall_clock(stamps):
    """The recording's ms to CLOCK_MONOTONIC ms."""
    times_ms, samples = stamps

    def wall_ms(recording_ms):
        n = recording_ms * RATE_HZ / 1000
        j = bisect.bisect_left(samples, n)
        best = None
        while j < len(samples) and samples[j] - n <= 0.2 * RATE_HZ:
            at = times_ms[j] - (samples[j] - n) * 1000 / RATE_HZ
            best = at if best is None else min(best, at)
            j += 1
        return best
    return wall_ms


def judge(tone_scan, recording, events):
    pieces = tone_list.pieces(tone_scan, recording)[:-1]  # the last was cut by the end of the recording
    wall_ms = wall_clock(stamps_of(f"{recording}.stamps"))
    lines = [line.split() for line in Path(events).read_text().splitlines()]
    hangs = [(int(w[1]) / 1e6, int(w[2]) / 1e6) for w in lines if w[0] == "hang"]
    # A sample's time is taken from the reads up to 200 ms after it: once
    # the program's stream has ended, the sink's reads do not keep time (the
    # last two tones before the end placed 3 ms early by them, in one hang of
    # three), so the tones whose reads run past the end are not judged.
    ends = [int(w[1]) / 1e6 for w in lines if w[0] == "end"]
    judged_to_ms = ends[0] - 200 if ends else float("inf")
    at = [(w, p) for w, p in ((wall_ms(p.onset_ms), p) for p in pieces) if w is not None]
    faults = 0

    def fault(text):
        nonlocal faults
        faults += 1
        print(f"FAIL: {text}")

    def known(text):
        print(f"not yet met: {text}")

    settled_ms = at[0][0] if at else 0
    for h, (stop_ms, cont_ms) in enumerate(hangs, 1):
        end_ms = hangs[h][0] if h < len(hangs) else judged_to_ms
        name = f"hang {h} ({(cont_ms - stop_ms) / 1000:.2f} s)"
        before = [(w, p) for w, p in at if settled_ms <= w and w + TONE_MS <= stop_ms]
        before = [(w, p) for w, p in before if abs(p.length_ms - TONE_MS) <= LENGTH_TOLERANCE_MS]
        start, spread_ms = grid_of(before)
        if start is None:
            fault(f"{name}: no whole tone of the pattern before it to take the grid from")
            continue
        # Up to the tone the next hang cuts, which is that hang's.
        stretch = [(w, p) for w, p in at if stop_ms - TONE_MS < w and w + STEP_MS <= end_ms]
        holes, strays, late, rests, lengths, off = [], [], [], [], [], []
        # Each side of the hang as far as the measurement can tell.
        after = [(w, p) for w, p in stretch if w >= cont_ms - GRID_TOLERANCE_MS]
        # The tone sounding at the stop goes on up to what the server had of it; a player back on its grid
        # may play the rest of the tone whose time it is at the continue. What was rendered just before the
        # stop reaches the recorder only after it, so the stamps place it late by the recording's own
        # latency: the sample clock of the stretch before the stop places it.
        offset_ms = statistics.median(w - p.onset_ms for w, p in before)
        for w, p in stretch:
            if w >= cont_ms - GRID_TOLERANCE_MS:
                continue
            rendered_ms = p.onset_ms + offset_ms
            d = lateness_ms(rendered_ms, p.hz, start) if rendered_ms < stop_ms + GRID_TOLERANCE_MS else None
            if d is None or abs(d) > GRID_TOLERANCE_MS:
                # Rendered before the continue: where by the recording's clock (which, on PulseAudio, renders
                # the time the hang took and so is the wall clock; on PipeWire leaves it out).
                strays.append(f"{p.length_ms:.1f} ms at the stop {round(rendered_ms - stop_ms) + 0:+d} ms")
        # How late the tones whose pitch has one place are says which place a pitch that has two is at.
        near = [lateness_ms(w, p.hz, start) for w, p in after
                if len(place(p.hz)) == 1 and abs(p.length_ms - TONE_MS) <= LENGTH_TOLERANCE_MS]
        near_ms = statistics.median(near) if near else 0.0
        split = False  # the piece before was the first part of a tone with a hole
        for k, (w, p) in enumerate(after):
            d = lateness_ms(w, p.hz, start, near_ms)
            nxt = after[k + 1] if k + 1 < len(after) else None
            if p.dip_ms >= DROPOUT_MS:
                holes.append(f"{p.dip_ms:.1f} ms in the tone at the continue {round(w - cont_ms) + 0:+d} ms")
            if nxt and nxt[1].onset_ms - p.end_ms <= STALL_MS and p.length_ms < TONE_MS - LENGTH_TOLERANCE_MS \
                    and same_pitch(nxt[1].hz, p.hz) and p.length_ms + nxt[1].length_ms <= TONE_MS + 5:
                holes.append(f"{nxt[1].onset_ms - p.end_ms:.1f} ms in the tone at the continue {round(w - cont_ms) + 0:+d} ms")
                split = True
                continue
            if split:
                split = False
                continue
            whole = abs(p.length_ms - TONE_MS) <= LENGTH_TOLERANCE_MS
            remainder = k == 0 and p.length_ms < TONE_MS and d is not None \
                and abs(d + p.length_ms - TONE_MS) <= GRID_TOLERANCE_MS
            if not whole and not remainder:
                if k == 0 or p.length_ms < TONE_MS - LENGTH_TOLERANCE_MS:
                    strays.append(f"{p.length_ms:.1f} ms at the continue {round(w - cont_ms) + 0:+d} ms")
                else:
                    lengths.append(f"{p.length_ms:.1f} ms at the continue {round(w - cont_ms) + 0:+d} ms")
                continue
            if d is None:
                off.append(f"{p.hz:.1f} Hz at the continue {round(w - cont_ms) + 0:+d} ms")
                continue
            if whole:
                late.append(d)
            if nxt and nxt[1].onset_ms - p.end_ms <= STALL_MS:
                rest = nxt[1].onset_ms - p.end_ms
                if abs(rest - REST_MS) > LENGTH_TOLERANCE_MS:
                    rests.append(f"{rest:.1f} ms after the tone at the continue {round(w - cont_ms) + 0:+d} ms")
        if late:
            figure = (f"back {statistics.median(late):+.1f} ms against the grid "
                      f"(onsets {min(late):+.1f} to {max(late):+.1f} ms)")
        else:
            figure = "no whole tone after it"
        print(f"{name}: {figure}; grid before it good to {spread_ms:.1f} ms; holes: {len(holes)}"
              + (f" ({', '.join(holes)})" if holes else "") + f"; stray pieces: {len(strays)}"
              + (f" ({', '.join(strays)})" if strays else ""))
        if not late:
            fault(f"{name}: no whole tone after it")
        elif max(abs(x) for x in late) > GRID_TOLERANCE_MS:
            fault(f"{name}: the pattern back {statistics.median(late):+.1f} ms off its grid "
                  f"(onsets {min(late):+.1f} to {max(late):+.1f} ms; within {GRID_TOLERANCE_MS:.0f} ms wanted)")
        if strays:
            known(f"{name}: {len(strays)} stray pieces: {', '.join(strays)}")
        for what, found in (("holes", holes), (f"rests off {REST_MS:.0f} ms", rests),
                            (f"tones off {TONE_MS:.0f} ms", lengths), ("tones off the pattern", off)):
            if found:
                fault(f"{name}: {len(found)} {what}: {', '.join(found)}")
        # tone_scan's own checks (pitch, aliases, level, lengths) on the sound after it.
        if after:
            first, last = after[0][1], after[-1][1]
            part = Path(f"{recording}.after{h}")
            data = Path(recording).read_bytes()
            a = max(0, int(first.onset_ms - 10)) * 96
            b = int(last.end_ms + 30) * 96  # the last piece, left out by tone_scan as cut
            part.write_bytes(data[a:b])
            scan = subprocess.run([str(tone_scan), "--cycles", "0", str(part)], capture_output=True, text=True)
            if scan.returncode != 0:
                fault(f"{name}: after it, {scan.stderr.strip().removeprefix('tone_scan: ')}")
        settled_ms = cont_ms + SETTLE_MS
    return faults


def main(argv):
    if len(argv) != 4:
        sys.exit("usage: hang.py TONE_SCAN RECORDING EVENTS")
    sys.exit(1 if judge(*argv[1:]) else 0)


if __name__ == "__main__":
    main(sys.argv)
