#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# How each player of the pattern bears being stopped, and a hung server:
# kelvoran on each output beside pacat and pw-play, each recorded from the
# sink of a private server and measured from the recording.
#
#   bench/stall.py --kelvoran PATH --tone-scan PATH --tone-synth PATH
#                  [--players kelvoran-pulse,kelvoran-pipewire,kelvoran-alsa,pacat,pw-play]
#                  [--runs N] [--stalls-per-d N] [--hangs N] [--out FILE] [--summary FILE]
#
# Stall tolerance: the player is stopped (SIGSTOP) for d ms and continued,
# --stalls-per-d times for each d in STALLS_MS, in a random order and at
# random moments at least 1 s apart, in one recording a run; a stall left a
# gap when the sound near it has a dropout, a cut tone, a wrong rest or a
# wrong tone, and the pattern slipped when the tones after it are off the
# grid of those before. Then stops of LONG_STOP_MS: how long sound went on
# after each. Hang recovery: the server's processes stopped for HANG_S and
# continued, --hangs times, while the player plays. CPU: measure.py's own
# measure, per cycle. Prints a markdown report (and writes it to --out).
import argparse
import dataclasses
import json
import os
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from types import SimpleNamespace

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "harness"))
import measure  # noqa: E402
from measure import CYCLE_S, RATE, Recording, end, mono, say, sleep_until, spawn  # noqa: E402
from pattern import CYCLE_HZ, DROPOUT_MS, LENGTH_TOLERANCE_MS, REST_MS, TONE_MS  # noqa: E402
from tone_list import breaks, fit_grid, in_slot, placed, whole  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
# The shared private-server harness, named here alone.
HARNESS = ROOT / "harness" / "harness.sh"

STALLS_MS = [5, 10, 15, 20, 25, 30]
LONG_STOP_MS = 300
LONG_STOPS = 6
HANG_S = 2.0
SLIP_MS = 1.0              # a shift of the onsets bigger than any player's jitter when nothing stops it
# A stall's sound goes missing once the player's buffer has run out, so its
# gap may come this long after the continue (ALSA's plugin adds its own buffer
# to the server's); stalls are at least 1 s apart, so no window takes another's.
WINDOW_MS = 400
# And the recording's line to the system clock may put the stop a few ms late
# (pipewire-pulse hands the monitor's sound over in bursts).
WINDOW_BEFORE_MS = 50
CLEAN_S = 3.0              # played untouched first, for the grid

PLAYERS = {
    # name: (server, what it is)
    "kelvoran-pulse": ("pulseaudio", "kelvoran, PulseAudio output"),
    "kelvoran-pipewire": ("pipewire", "kelvoran, PipeWire output"),
    "kelvoran-alsa": ("pulseaudio", "kelvoran, ALSA output (pulse plugin)"),
    "pacat": ("pulseaudio", "pacat --latency-msec=30"),
    "pw-play": ("pipewire", "pw-play --latency=30ms"),
}


class Server:
    """A private server of the shared harness, run by a shell that holds it until its stdin closes."""

    def __init__(self, kind, folder):
        # PulseAudio with shared memory, as a desktop runs it (the e2e tests run it without).
        script = ('pulseaudio_shm=yes; . "$1" || exit 1; server_start || exit 1; keeper_start; server_pids >"$work/server.pids"; '
                  'env | grep -E "^(PULSE_|PIPEWIRE_)" >"$work/server.env"; echo ready; read -r _')
        self.kind, self.folder = kind, folder
        self.shell = subprocess.Popen(["bash", "-c", script, "bash", str(HARNESS)], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True,
                                      env={**os.environ, "work": str(folder), "SOUND_SERVER": kind})
        if self.shell.stdout.readline().strip() != "ready":
            raise SystemExit(f"stall: the {kind} server did not start")
        self.pids = [int(x) for x in (folder / "server.pids").read_text().split()]
        self.env = dict(line.split("=", 1) for line in (folder / "server.env").read_text().splitlines())
        os.environ.update(self.env)
        os.environ["SOUND_SERVER"] = kind  # the recorder's latency follows the server (measure.parec_latency_args)

    def pause(self):
        for pid in self.pids:
            os.kill(pid, signal.SIGSTOP)

    def resume(self):
        for pid in self.pids:
            os.kill(pid, signal.SIGCONT)

    def stop(self):
        self.resume()
        self.shell.stdin.close()
        self.shell.wait(timeout=30)


def alsa_env(folder, server):
    """ALSA's default device through its pulse plugin to the server, while the program's own server
    outputs find none: as tests/e2e/e2e.sh's alsa case."""
    home = folder / "alsa-home"
    home.mkdir(exist_ok=True)
    (home / ".asoundrc").write_text(f'pcm.!default {{ type pulse server "{server.env["PULSE_SERVER"]}" }}\n')
    return {**os.environ, "HOME": str(home), "PULSE_SERVER": f"unix:{folder}/no-such-server",
            "PIPEWIRE_RUNTIME_DIR": str(home), "PIPEWIRE_REMOTE": "none"}


def command_of(args, name, folder, server):
    if name.startswith("kelvoran"):
        env = alsa_env(folder, server) if name == "kelvoran-alsa" else dict(os.environ)
        return [args.kelvoran], env
    if name == "pacat":
        return ["pacat", "--playback", "--raw", "--format=s16le", f"--rate={RATE}", "--channels=1",
                "--latency-msec=30", str(args.pattern_raw)], dict(os.environ)
    return ["pw-play", "--latency=30ms", str(args.pattern_wav)], dict(os.environ)


def output_seen(p, server, binary):
    """Which way the player's sound went, as the server and the process show it."""
    try:
        maps = Path(f"/proc/{p.pid}/maps").read_text()
    except OSError:
        return "ended"
    if "libasound_module_pcm_pulse" in maps:
        return "ALSA pulse plugin"
    out = subprocess.run(["pactl", "list", "sink-inputs"], capture_output=True, text=True).stdout
    for block in out.split("Sink Input #")[1:]:
        # pw-play's node names no process: its application's name does.
        if f'application.process.id = "{p.pid}"' in block or f'application.name = "{binary}"' in block:
            if server.kind == "pipewire":
                return "pulse protocol" if 'client.api = "pipewire-pulse"' in block else "native PipeWire"
            return "pulse protocol"
    (Path(measure.work) / f"sink-inputs-{p.pid}.txt").write_text(out)
    return "no stream found"


def within(fault, w0, w1):
    return fault[0] < w1 and fault[1] >= w0


def stall_run(args, name, server, folder, rng, run):
    """One recording: the clean start, every stall of every d in a random order, then the long stops."""
    plan = [d for d in STALLS_MS for _ in range(args.stalls_per_d)]
    rng.shuffle(plan)
    command, env = command_of(args, name, folder, server)
    rec = Recording(f"{name}-stall-{run}", args.tone_scan)
    p = spawn(command, env=env, stdout=subprocess.DEVNULL, stderr=open(folder / f"{name}-{run}.err", "w"))
    time.sleep(1.0)
    seen = output_seen(p, server, Path(command[0]).name)
    sleep_until(mono() + CLEAN_S - 1.0)
    stalls = []
    for d in plan:
        time.sleep(rng.uniform(1.0, 1.4))
        measure.alive(p, name)
        t = mono()
        os.killpg(p.pid, signal.SIGSTOP)
        sleep_until(t + d / 1000)
        os.killpg(p.pid, signal.SIGCONT)
        stalls.append((t, (mono() - t) * 1000, d))
    time.sleep(1.2)
    t_long = mono()
    stops = []
    for _ in range(LONG_STOPS):
        time.sleep(rng.uniform(1.2, 1.6))
        measure.alive(p, name)
        t = mono()
        os.killpg(p.pid, signal.SIGSTOP)
        stops.append(t)
        sleep_until(t + LONG_STOP_MS / 1000)
        os.killpg(p.pid, signal.SIGCONT)
    time.sleep(1.0)
    measure.alive(p, name)
    end(p)
    time.sleep(0.2)
    rec.stop()
    pieces = rec.pieces
    first_stall_ms = rec.sample_ms(stalls[0][0])
    grid = fit_grid([q for q in pieces if q.onset_ms < first_stall_ms - 100])
    if grid is None:
        return {"seen": seen, "error": "no clean start to take the grid from"}
    long_ms = rec.sample_ms(t_long)
    stretch = [q for q in pieces if grid[0] - 1 <= q.onset_ms < long_ms]
    broken = breaks(stretch)
    tones = placed(stretch, grid)
    # A stall's sound is missing once its lead has run out: from the stop to its end and the lead,
    # the sink's latency and a tone beyond.
    windows = [(rec.sample_ms(t) - WINDOW_BEFORE_MS, rec.sample_ms(t) + took + WINDOW_MS) for t, took, _ in stalls]
    results = []
    for k, ((t, took, d), (w0, w1)) in enumerate(zip(stalls, windows)):
        mine = [f for f in broken if within(f, w0, w1)]
        mine += [(on, on + TONE_MS, "wrong tone", 0) for on, _, right in tones if w0 <= on < w1 and not right]
        before = [r for on, r, _ in tones if (windows[k - 1][1] if k else grid[0]) <= on < w0]
        after_to = windows[k + 1][0] if k + 1 < len(windows) else long_ms
        after = [r for on, r, _ in tones if w1 <= on < after_to]
        slip = statistics.median(after) - statistics.median(before) if before and after else None
        results.append({"d": d, "took_ms": took, "at_ms": rec.sample_ms(t), "faults": mine, "slip_ms": slip})
    outside = [f for f in broken if not any(within(f, w0, w1) for w0, w1 in windows)]
    leads = measure.leads(rec, stops, LONG_STOP_MS / 2, LONG_STOP_MS)
    return {"seen": seen, "stalls": results, "outside": outside, "leads": leads, "raw": str(rec.raw),
            "drops": recorder_drops(rec)}


def recorder_drops(rec):
    """Reads of the recording that came more than 50 ms after the line through the earliest: the recorder
    starved, and what it brings may have been cut."""
    return sum(1 for x in rec.lag_ms if x > 50)


def stamps_of(rec):
    rows = [tuple(map(int, line.split())) for line in rec.stamps.read_text().splitlines()]
    return [(t / 1e9, (b // 2) / RATE) for t, b in rows]


def base_between(stamps, t0, t1):
    """The line from sample to time through the earliest reads that came between t0 and t1."""
    lags = [t - n for t, n in stamps if t0 <= t < t1]
    return min(lags) if lags else None


def hang_run(args, name, server, folder, rng):
    """The server stopped for HANG_S and continued, args.hangs times, while the player plays."""
    command, env = command_of(args, name, folder, server)
    rec = Recording(f"{name}-hang", args.tone_scan)
    p = spawn(command, env=env, stdout=subprocess.DEVNULL, stderr=open(folder / f"{name}-hang.err", "w"))
    time.sleep(CLEAN_S)
    hangs = []
    for _ in range(args.hangs):
        time.sleep(rng.uniform(0.0, CYCLE_S))
        t = mono()
        server.pause()
        sleep_until(t + HANG_S)
        server.resume()
        hangs.append((t, mono()))
        time.sleep(3.5)
    measure.alive(p, name)
    end(p)
    time.sleep(0.2)
    rec.stop()
    stamps = stamps_of(rec)
    pieces = rec.pieces
    results = []
    settled = stamps[0][0] + 0.2
    for k, (t_stop, t_cont) in enumerate(hangs):
        t_next = hangs[k + 1][0] if k + 1 < len(hangs) else stamps[-1][0]
        pre = base_between(stamps, settled, t_stop)
        post = base_between(stamps, t_cont + 0.5, t_next)
        settled = t_cont + 1.0
        if pre is None or post is None:
            results.append({"error": "no reads to clock the recording by"})
            continue
        ms_pre = lambda t: (t - pre) * 1000  # noqa: E731
        ms_post = lambda t: (t - post) * 1000  # noqa: E731
        before = [q for q in pieces if ms_pre(hangs[k - 1][1] + 1.0 if k else 0) <= q.onset_ms < ms_pre(t_stop) - 100]
        grid = fit_grid(before)
        if grid is None:
            results.append({"error": "no grid before the hang"})
            continue
        anchor, slot = grid
        cont_ms = ms_post(t_cont)
        after = [q for q in pieces if cont_ms <= q.onset_ms < ms_post(t_next) - 100]
        first = next((q for q in after if whole(q)), None)
        late_sys, late_sample = [], []
        for q in after:
            if not whole(q) or q.onset_ms > first.onset_ms + CYCLE_S * 1000:
                continue
            # Onsets in the time of the system's clock: before by the line before, after by the line after.
            on_sys = q.onset_ms + (post - pre) * 1000
            for on, into in ((on_sys, late_sys), (q.onset_ms, late_sample)):
                slots = [p for p in range(len(CYCLE_HZ)) if in_slot(q.hz, p)]
                best = None
                for p in slots:
                    i = p + len(CYCLE_HZ) * round((on - anchor - p * slot) / (len(CYCLE_HZ) * slot))
                    late = on - anchor - i * slot
                    if best is None or abs(late) < abs(best):
                        best = late
                if best is not None:
                    into.append(best)
        stop_ms = ms_pre(t_stop)
        stray = [q for q in pieces if stop_ms + 60 < q.onset_ms and q.end_ms < cont_ms - 1]
        # The last sound the player's lead carried past the stop, and whether it was a tone cut short.
        last = [q for q in pieces if stop_ms - 200 < q.end_ms and q.onset_ms <= stop_ms + 60]
        last = last[-1] if last else None
        holes = [f for f in breaks(after) if f[2] in ("dropout", "hole")]
        cut = [f for f in breaks(after) if f[2] == "cut tone"]
        results.append({"late_ms": statistics.median(late_sys) if late_sys else None,
                        "late_sample_ms": statistics.median(late_sample) if late_sample else None,
                        "first_late_ms": late_sys[0] if late_sys else None,
                        "clock_jump_ms": (post - pre) * 1000, "stray": [dataclasses.asdict(q) for q in stray],
                        "holes": holes, "cut": cut,
                        "after_stop_ms": None if last is None else last.end_ms - stop_ms,
                        "cut_at_stop_ms": (last.length_ms if last and not whole(last) and last.end_ms > stop_ms
                                           else None),
                        "first_sound_ms": (after[0].onset_ms - cont_ms) if after else None})
    return {"hangs": results}


def cpu_run(args, name, server, folder):
    """measure.py's CPU figures of the player, alone (no recording)."""
    command, env = command_of(args, name, folder, server)
    ns = SimpleNamespace(window_cycles=args.cpu_cycles, settle_s=1.0 + CYCLE_S, server_pids=server.pids,
                         server=server.kind)
    idle = measure.idle_window(ns)
    saved = dict(os.environ)
    os.environ.clear()
    os.environ.update(env)  # measure.window starts the player with this process's environment
    try:
        s = measure.window(ns, 0, 0, name, command)
    finally:
        os.environ.clear()
        os.environ.update(saved)
    return {"cpu_ms_per_cycle": s.cpu_ms_per_cycle, "wakeups_per_s": s.wakeups_per_s,
            "server_ms_per_cycle": (s.server_ns_per_s - idle) / 1e6 * CYCLE_S}


def fmt(v, form=".1f"):
    return "n/a" if v is None else f"{v:{form}}"


def median_max(xs, form=".1f"):
    xs = [x for x in xs if x is not None]
    return f"{statistics.median(xs):{form}} / {max(xs):{form}}" if xs else "n/a"


def listed_ms(xs):
    return " (" + ", ".join(f"{x:.1f}" for x in xs) + " ms)" if xs else ""


def report(args, found):
    md = [f"# Stall tolerance and hang recovery\n",
          f"kelvoran: `{args.kelvoran}` ({args.describe}); {args.runs} run(s) of {args.stalls_per_d} stalls per d; "
          f"{args.hangs} hangs of {HANG_S:.0f} s; {time.strftime('%Y-%m-%d %H:%M')}.\n"]
    if args.runs:
        md += stall_tables(args, found)
    md += hang_tables(args, found)
    return "\n".join(md) + "\n"


def stall_tables(args, found):
    md = []
    md.append("## Stall tolerance: stalls that left a gap, per d (each run's count of "
              f"{args.stalls_per_d}, one a run; in brackets how many of them slipped: the pattern after the stall moved by "
              f"more than {SLIP_MS:.0f} ms)\n")
    head = ["player", "output seen"] + [f"{d} ms" for d in STALLS_MS] + ["shortest d with a gap", "kinds of gap",
                                                                          "faults away from stalls", "late recorder reads"]
    md += ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for name, r in found.items():
        runs = [x for x in r["stall"] if "stalls" in x]
        cells = [PLAYERS[name][1], ", ".join(sorted({x["seen"] for x in r["stall"]}))]
        shortest, kinds = None, {}
        for d in STALLS_MS:
            per_run = []
            for x in runs:
                mine = [s for s in x["stalls"] if s["d"] == d]
                gaps = sum(1 for s in mine if s["faults"])
                slips = sum(1 for s in mine if s["slip_ms"] is not None and abs(s["slip_ms"]) > SLIP_MS)
                per_run.append(f"{gaps}" + (f" ({slips} slipped)" if slips else ""))
                for s in mine:
                    for f in s["faults"]:
                        kinds[f[2]] = kinds.get(f[2], 0) + 1
                if gaps and shortest is None:
                    shortest = d
            cells.append(" + ".join(per_run) or "n/a")
        cells.append(f"{shortest} ms" if shortest else f"none up to {STALLS_MS[-1]} ms")
        cells.append(", ".join(f"{k} {v}" for k, v in sorted(kinds.items())) or "—")
        cells.append(" + ".join(str(len(x["outside"])) for x in runs) or "n/a")
        cells.append(" + ".join(str(x["drops"]) for x in runs) or "n/a")
        md.append("| " + " | ".join(cells) + " |")
    md.append("\nSlip per d, median / max of |slip| in ms over the stalls of every run:\n")
    head = ["player"] + [f"{d} ms" for d in STALLS_MS] + ["stop as sent, median / max ms"]
    md += ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for name, r in found.items():
        stalls = [s for x in r["stall"] if "stalls" in x for s in x["stalls"]]
        cells = [PLAYERS[name][1]]
        for d in STALLS_MS:
            cells.append(median_max([abs(s["slip_ms"]) for s in stalls if s["d"] == d and s["slip_ms"] is not None]))
        cells.append(median_max([s["took_ms"] - s["d"] for s in stalls], ".2f") + " over d")
        md.append("| " + " | ".join(cells) + " |")
    md.append(f"\n## Sound after a stop of {LONG_STOP_MS} ms, {LONG_STOPS} a run (the stop to the end of the last "
              "sound before the silence; a stop in a rest counts 0)\n")
    head = ["player", "median / max ms", "each ms"]
    md += ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for name, r in found.items():
        leads = [x for run in r["stall"] for x in run.get("leads", [])]
        cells = [PLAYERS[name][1], median_max([max(0.0, x) for x in leads if x is not None], ".0f"),
                 ", ".join("none found" if x is None else f"{x:.0f}" for x in leads)]
        md.append("| " + " | ".join(cells) + " |")
    return md


def summary(args, found):
    """What bench/run's report shows beside its own figures, per player, and which run it is from."""
    players = {}
    for name, r in found.items():
        stalls = [s for x in r["stall"] if "stalls" in x for s in x["stalls"]]
        gapped = [s["d"] for s in stalls if s["faults"]]
        leads = [max(0.0, x) for run in r["stall"] for x in run.get("leads", []) if x is not None]
        players[name] = {"server": PLAYERS[name][0], "what": PLAYERS[name][1],
                         "shortest_gap_d_ms": min(gapped) if gapped else None, "stalls": len(stalls),
                         "after_stop_median_ms": statistics.median(leads) if leads else None,
                         "after_stop_max_ms": max(leads) if leads else None, "stops": len(leads)}
    return {"describe": args.describe, "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
            "runs": args.runs, "stalls_per_d": args.stalls_per_d, "stalls_ms": STALLS_MS,
            "long_stop_ms": LONG_STOP_MS, "players": players}


def hang_tables(args, found):
    md = []
    md.append(f"\n## Hang recovery: the server's processes stopped for {HANG_S:.0f} s, {args.hangs} times\n")
    head = ["player", "late against the grid, system clock: median / max ms", "each", "on the sample clock: each",
            "first tone late, each", "holes in tones after", "cut tones after", "stray pieces before the continue",
            "sound after the stop, each ms", "tone cut at the stop", "sample clock jump, each ms"]
    md += ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for name, r in found.items():
        hangs = [h for h in r["hang"]["hangs"] if "error" not in h]
        errors = [h["error"] for h in r["hang"]["hangs"] if "error" in h]
        lates = [h["late_ms"] for h in hangs]
        holes = [f for h in hangs for f in h["holes"]]
        stray = [q for h in hangs for q in h["stray"]]
        cells = [PLAYERS[name][1], median_max([abs(x) for x in lates if x is not None]) + " (abs)",
                 ", ".join(f"{x:+.1f}" if x is not None else "n/a" for x in lates),
                 ", ".join(fmt(h["late_sample_ms"], "+.1f") for h in hangs),
                 ", ".join(fmt(h["first_late_ms"], "+.1f") for h in hangs),
                 f"{len(holes)} in {sum(1 for h in hangs if h['holes'])} hangs"
                 + listed_ms([f[3] for f in holes]),
                 f"{sum(len(h['cut']) for h in hangs)}",
                 f"{len(stray)} in {sum(1 for h in hangs if h['stray'])} hangs"
                 + listed_ms([q["length_ms"] for q in stray]),
                 ", ".join(fmt(h.get("after_stop_ms"), ".0f") for h in hangs),
                 f"{sum(1 for h in hangs if h.get('cut_at_stop_ms'))} of {len(hangs)}"
                 + listed_ms([h["cut_at_stop_ms"] for h in hangs if h.get("cut_at_stop_ms")]),
                 ", ".join(f"{h['clock_jump_ms']:.0f}" for h in hangs)]
        if errors:
            cells[0] += f" ({len(errors)} not measured: {errors[0]})"
        md.append("| " + " | ".join(cells) + " |")
    md.append(f"\n## CPU, as measure.py measures it ({args.cpu_cycles} cycles after 1 s and one cycle, alone)\n")
    head = ["player", "CPU per cycle, all threads", "server CPU per cycle over idle", "wake-ups a second"]
    md += ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for name, r in found.items():
        c = r["cpu"]
        md.append(f"| {PLAYERS[name][1]} | {c['cpu_ms_per_cycle']:.2f} ms | {c['server_ms_per_cycle']:+.1f} ms | "
                  f"{c['wakeups_per_s']:.0f} |")
    md.append("\n## How the figures are taken\n")
    md += [f"- {n}" for n in NOTES]
    return md


NOTES = [
    "Servers: the private PulseAudio and PipeWire of harness/, a silent pacat keeping the "
    "sink rendering, PulseAudio with shared memory; recorded by measure.py's Recording (parec on the sink's "
    "monitor at the latency the harness's recorders ask for, every read stamped "
    "with CLOCK_MONOTONIC).",
    "Gaps: tone_scan --list gives every piece of sound. Near each stall (from "
    f"{WINDOW_BEFORE_MS} ms before the stop to "
    f"{WINDOW_MS} ms after its end, on the recording's line to the system clock) a gap is a dropout inside a piece "
    f"(≥ {DROPOUT_MS:.0f} ms), a hole (a silence under {REST_MS - LENGTH_TOLERANCE_MS:.0f} ms between two "
    f"pieces), a tone not {TONE_MS:.0f} ± {LENGTH_TOLERANCE_MS:.0f} ms, a rest not "
    f"{REST_MS:.0f} ± {LENGTH_TOLERANCE_MS:.0f} ms, or a whole tone of the wrong pitch for its slot. "
    "Faults away from stalls are the same faults elsewhere in the stretch of the stalls: the player's or the "
    "server's own, or the recorder's.",
    f"Slip: the grid (slot 0 and the slot length) is fitted to the whole tones of the first {CLEAN_S:.0f} s; "
    "each whole tone's offset from it, following a player that slips; a stall's slip is the median offset of the "
    "tones after its window less that of the tones before.",
    "Stops are SIGSTOP and SIGCONT to the player's process group, timed by the bench; the figure 'stop as sent' "
    "is by how much they overran d.",
    f"Hangs: every process of the server (pulseaudio; or pipewire, wireplumber and pipewire-pulse, as the "
    f"harness's server_pause) stopped for {HANG_S:.0f} s at a random moment. The recording's line to the system "
    "clock is taken afresh before and after each hang (the reads before the stop, and from 0.5 s after the "
    "continue to the next hang); the grid is fitted to the whole tones before the hang, and each whole tone of "
    "the first cycle after the continue is placed in the nearest slot of its pitch. 'Late' is the median of "
    "those offsets on the system clock (what a listener hears); 'on the sample clock' the same with the "
    "recording's samples taken as continuous; the sample clock jump is how far the line moved over the hang "
    "(about 0 where the sink rendered the time it missed in a burst, about the hang where it did not). "
    "Holes and cut tones: as for the stalls, over the pieces from the continue point to the next hang. Stray "
    "pieces: sound whose onset lies more than 60 ms after the stop and that ends before the continue point, "
    "both on the recording's samples. Sound after the stop: from the stop to the end of the last piece that "
    "began before it or within 60 ms of it (the lead); the tone cut at the stop is that piece when it is not a "
    "whole tone and ends after the stop.",
    "Late recorder reads: reads of the recording more than 50 ms behind the line (a stall of the recorder; "
    "during a hang they are the hang's).",
]


def main():
    ap = argparse.ArgumentParser(prog="bench/stall.py")
    ap.add_argument("--kelvoran", required=True)
    ap.add_argument("--tone-scan", required=True)
    ap.add_argument("--tone-synth", required=True)
    ap.add_argument("--players", default=",".join(PLAYERS))
    ap.add_argument("--runs", type=int, default=2, help="recordings of the stalls per player")
    ap.add_argument("--stalls-per-d", type=int, default=10)
    ap.add_argument("--hangs", type=int, default=5)
    ap.add_argument("--cpu-cycles", type=int, default=4)
    ap.add_argument("--out", help="also write the report here")
    ap.add_argument("--summary", help="write the figures bench/run's report shows here, as JSON")
    ap.add_argument("--keep", action="store_true", help="keep the recordings (their folder is named)")
    args = ap.parse_args()
    players = args.players.split(",")
    if not set(players) <= set(PLAYERS):
        ap.error(f"--players takes {','.join(PLAYERS)}")
    args.kelvoran = str(Path(args.kelvoran).resolve())
    describe = subprocess.run(["git", "-C", str(Path(args.kelvoran).parent), "describe", "--always", "--dirty"],
                              capture_output=True, text=True).stdout.strip()
    args.describe = describe or "not in a git tree"
    base = Path(tempfile.mkdtemp(prefix="kelvoran-stall."))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    rng = random.Random()
    found = {}
    # The pattern the peers play, long enough for the longest recording.
    args.pattern_raw, args.pattern_wav = base / "pattern.raw", base / "pattern.wav"
    cycles = int((CLEAN_S + len(STALLS_MS) * args.stalls_per_d * 1.5 + LONG_STOPS * 2 + 10) / CYCLE_S) + 2
    subprocess.run([args.tone_synth, "--cycles", str(cycles), "--lead-in-ms", "0", str(args.pattern_raw)], check=True)
    subprocess.run(["sox", "-t", "raw", "-r", str(RATE), "-e", "signed", "-b", "16", "-c", "1",
                    str(args.pattern_raw), str(args.pattern_wav)], check=True)
    t_start = mono()
    try:
        for kind in ("pulseaudio", "pipewire"):
            mine = [n for n in players if PLAYERS[n][0] == kind]
            if not mine:
                continue
            for name in mine:
                # A fresh server for each player, so that one's hangs leave nothing behind for the next.
                folder = base / name
                folder.mkdir()
                measure.work = folder
                server = Server(kind, folder)
                try:
                    r = {"stall": []}
                    for run in range(args.runs):
                        say(f"{name}: stalls, run {run + 1} of {args.runs}")
                        r["stall"].append(stall_run(args, name, server, folder, rng, run))
                    say(f"{name}: {args.hangs} hangs of the server")
                    r["hang"] = hang_run(args, name, server, folder, rng)
                    say(f"{name}: CPU")
                    r["cpu"] = cpu_run(args, name, server, folder)
                    found[name] = r
                finally:
                    measure.end_all()
                    measure.started.clear()
                    server.stop()
    finally:
        measure.end_all()
        if args.keep:
            say(f"recordings kept in {base}")
        else:
            subprocess.run(["rm", "-rf", str(base)])
    if args.keep:
        (base / "found.json").write_text(json.dumps(found, indent=1))
    md = report(args, found)
    md += f"- This run took {(mono() - t_start) / 60:.1f} minutes.\n"
    print(md, end="")
    if args.out:
        Path(args.out).write_text(md)
    if args.summary:
        Path(args.summary).write_text(json.dumps(summary(args, found), indent=1))


if __name__ == "__main__":
    main()
