# SPDX-License-Identifier: MIT
# Writes the benchmark's tables (markdown, csv, a line a figure) from the rows
# measure.py left, a JSON file a configuration, and the latest figures of
# bench/stall.py where there are some. Started by bench/run; see there for
# the options.
import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "harness"))
# The notes and the spectrogram speak of how the rows were measured.
from measure import CYCLE_S, LEAD_MAX_MS, PACAT_LATENCY_MS, PW_PLAY_LATENCY, RATE, STOP_S, say  # noqa: E402
# LEVEL_DB: each tone's RMS, lowest and highest, as the pattern case asks of tone_scan --rms-db.
from pattern import LEVEL_DB, STEP_MS  # noqa: E402
from rows import load_run  # noqa: E402


def db_text(db):
    """A level in whole dB, with a minus sign rather than a hyphen."""
    return f"{db:.0f}".replace("-", "−")


# Figures of kelvoran's recorded pass: (text, test of the value)
TARGETS = {
    "cycle_ratio": ("within 0.0005 of 1", lambda v: abs(v - 1) <= 0.0005),
    "onset_p99_ms": ("p99 ≤ 0.5 ms", lambda v: v <= 0.5),
    "pattern": ("exact", lambda v: v == "exact"),
    "level_min_db": (f"each tone ≥ {db_text(LEVEL_DB[0])} dBFS", lambda v: v >= LEVEL_DB[0]),
    "level_max_db": (f"each tone ≤ {db_text(LEVEL_DB[1])} dBFS", lambda v: v <= LEVEL_DB[1]),
    "start_ms": ("≤ 50 ms", lambda v: v <= 50),
    "lead_max_ms": (f"max ≤ {LEAD_MAX_MS:.0f} ms: the 30 ms lead, the sink's latency, ±5 ms", lambda v: v <= LEAD_MAX_MS),
}
# Of the cost, kelvoran's, each met only from the figures within each round (ratios, or differences):
# (configurations it holds for, text, the per-round figure's test)
RSS_MIB = 8
CPU_MS = 5
FLOOR_TARGETS = {"pulseaudio": 1.8, "nodev": 1.3}  # kelvoran ÷ the floor, at most
PEER_TARGETS = {"pulseaudio": ("pacat", 1 / 3)}  # kelvoran ÷ the peer, at most
# The stall.py player that is each configuration's row.
STALL_PLAYERS = {("pulseaudio", "kelvoran"): "kelvoran-pulse", ("pulseaudio", "pacat"): "pacat",
                 ("pipewire", "kelvoran"): "kelvoran-pipewire", ("pipewire", "pw-play"): "pw-play"}


def spectrogram(r, out):
    """One cycle of kelvoran from a cycle start in the steady stretch."""
    starts = r.cycle_starts_ms[:-1]  # the last may have no whole cycle after it
    if not starts:
        return False
    start = starts[1] if len(starts) > 1 else starts[0]
    png = out / "spectrogram.png"
    subprocess.run(["sox", "-t", "raw", "-r", str(RATE), "-e", "signed", "-b", "16", "-c", "1", r.raw,
                    "-n", "trim", f"{(start - 10) / 1000:.4f}", f"{CYCLE_S}", "rate", "16k",
                    "spectrogram", "-o", str(png), "-x", "700", "-y", "240", "-z", "80", "-m",
                    "-t", f"kelvoran: one cycle, {CYCLE_S:.2f} s", "-c", "recorded from the sound server's monitor"],
                   check=True)
    return True


def fmt(v, form, unit=""):
    return "n/a" if v is None else f"{v:{form}}{unit}"


def spread(xs, form, unit=""):
    """Median and range: 'm (lo to hi)', or the one value."""
    xs = [x for x in xs if x is not None]
    if not xs:
        return "n/a"
    if len(xs) == 1:
        return f"{xs[0]:{form}}{unit}"
    return f"{statistics.median(xs):{form}}{unit} ({min(xs):{form}} to {max(xs):{form}})"


def by_round(r):
    return {s.round: s for s in r.samples if s.round >= 0}


def idle_of(run, s):
    """The server's idle CPU a second in the sample's round; the mean of the rounds' for a run of its own."""
    if not run.idle_server_ns_per_s:
        return None
    if 0 <= s.round < len(run.idle_server_ns_per_s):
        return run.idle_server_ns_per_s[s.round]
    return statistics.mean(run.idle_server_ns_per_s)


def server_ms(run, s):
    idle = idle_of(run, s)
    return None if idle is None else (s.server_ns_per_s - idle) / 1e6 * CYCLE_S


def ratios(a, b, figure):
    """figure(a) ÷ figure(b) in each round both ran in."""
    ra, rb = by_round(a), by_round(b)
    return [figure(ra[k]) / figure(rb[k]) for k in sorted(ra) if k in rb and figure(rb[k]) > 0]


def differences(run, a, b):
    """a's server CPU over idle less b's, per cycle, in each round both ran in."""
    ra, rb = by_round(a), by_round(b)
    return [server_ms(run, ra[k]) - server_ms(run, rb[k]) for k in sorted(ra) if k in rb]


def cpu(s):
    return s.cpu_ms_per_cycle


def row(run, row_id):
    return next((r for r in run.rows if r.id == row_id), None)


def peak_rss(r):
    xs = [s.rss_mib for s in r.samples if s.rss_mib is not None] + ([r.rss_mib] if r.rss_mib is not None else [])
    return max(xs) if xs else None


def verdict(xs, test):
    """Met when the median of the per-round figures is; how many rounds met, beside it."""
    if not xs:
        return " **not measured**"
    n = sum(1 for x in xs if test(x))
    return (" met" if test(statistics.median(xs)) else " **missed**") + f" ({n} of {len(xs)} rounds)"


def targets_of(run):
    """kelvoran's cost targets in this configuration: (text, per-round figures, test, form)."""
    k, floor = row(run, "kelvoran"), row(run, "floor")
    found = []
    if k is None:
        return found
    if run.config in FLOOR_TARGETS and floor is not None:
        at_most = FLOOR_TARGETS[run.config]
        found.append((f"kelvoran's CPU ≤ {at_most}× the floor's", ratios(k, floor, cpu),
                      lambda x, m=at_most: x <= m, ".2f"))
    if run.config in PEER_TARGETS and row(run, PEER_TARGETS[run.config][0]) is not None:
        peer_id, at_most = PEER_TARGETS[run.config]
        found.append((f"kelvoran's CPU ≤ 1/3 of {peer_id}'s", ratios(k, row(run, peer_id), cpu),
                      lambda x, m=at_most: x <= m, ".2f"))
    found.append((f"kelvoran's CPU ≤ {CPU_MS} ms a cycle", [cpu(s) for s in by_round(k).values()],
                  lambda x: x <= CPU_MS, ".1f"))
    if run.idle_server_ns_per_s and row(run, "pacat") is not None:
        found.append(("the server's CPU over idle for kelvoran ≤ for pacat (kelvoran's less pacat's, ms a cycle)",
                      differences(run, k, row(run, "pacat")), lambda x: x <= 0, "+.1f"))
    found.append((f"kelvoran's peak RSS ≤ {RSS_MIB} MiB (the highest of every window and the recorded pass, MiB)",
                  [peak_rss(k)], lambda x: x is not None and x <= RSS_MIB, ".1f"))
    return found


COST_HEAD = ["", "CPU per cycle, all threads: median (range)", "÷ the floor's, within each round",
             "kelvoran's ÷ this row's, within each round", "wake-ups a second", "server CPU per cycle over the round's idle",
             "peak RSS"]


def cost_table(run):
    k, floor = row(run, "kelvoran"), row(run, "floor")
    lines = ["| " + " | ".join(COST_HEAD) + " |", "|" + "---|" * len(COST_HEAD)]
    for r in run.rows:
        if not r.samples:
            continue
        own_run = all(s.round < 0 for s in r.samples)
        to_floor = "—" if r.id == "floor" or floor is None or own_run else spread(ratios(r, floor, cpu), ".2f")
        from_k = "—" if r.id in ("kelvoran", "floor") or k is None or own_run else spread(ratios(k, r, cpu), ".2f")
        wakes = "—" if own_run else spread([s.wakeups_per_s for s in r.samples], ".0f")
        server = spread([server_ms(run, s) for s in r.samples], "+.1f", " ms") if run.idle_server_ns_per_s else "—"
        name = r.name + (" (one run of its own, outside the rounds)" if own_run else "")
        lines.append(f"| {name} | {spread([cpu(s) for s in r.samples], '.2f', ' ms')} | {to_floor} | {from_k} | "
                     f"{wakes} | {server} | {fmt(peak_rss(r), '.1f', ' MiB')} |")
    return "\n".join(lines) + "\n"


def mark(r, key):
    if r.id != "kelvoran":
        return ""
    v = getattr(r, key)
    return " met" if v is not None and TARGETS[key][1](v) else " **missed**"


def stall_cells(stall, run, r):
    if stall is None or run.quantum_frames:
        return ["—", "—"]
    p = stall["players"].get(STALL_PLAYERS.get((run.server, r.id), ""))
    if p is None:
        return ["—", "—"]
    longest = stall["stalls_ms"][-1]
    gap = f"{p['shortest_gap_d_ms']} ms" if p["shortest_gap_d_ms"] else f"none up to {longest} ms"
    return [gap, f"{fmt(p['after_stop_median_ms'], '.0f')} / {fmt(p['after_stop_max_ms'], '.0f')} ms"]


PACE_HEAD = ["", f"cycle (ratio to {CYCLE_S:.3f} s)", f"onset-to-onset − {STEP_MS:.0f} ms: median / p99 / max",
             "pattern", "tone level (RMS): min / median / max", "start to first sound",
             "sound after SIGSTOP: median / max", "every core busy: cycle ratio, extra gaps, dropouts",
             "stall.py: shortest SIGSTOP that leaves a gap", "stall.py: sound after a 300 ms stop, median / max"]


def pace_table(run, stall):
    lines = ["| " + " | ".join(PACE_HEAD) + " |", "|" + "---|" * len(PACE_HEAD)]
    for r in run.rows:
        if not r.recorded:
            continue
        load = "—" if r.load is None else \
            f"{fmt(r.load.cycle_ratio, '.5f')}, {fmt(r.load.gaps, '.0f')}, {fmt(r.load.dropouts, '.0f')}"
        m = lambda key: mark(r, key)
        # Met only when the quietest and the loudest tone both are.
        level_mark = " **missed**" if "missed" in m("level_min_db") + m("level_max_db") else m("level_min_db")
        cells = [r.name,
                 f"{fmt(r.cycle_s, '.4f', ' s')} ({fmt(r.cycle_ratio, '.5f')}){m('cycle_ratio')}",
                 f"{fmt(r.onset_median_ms, '.2f')} / {fmt(r.onset_p99_ms, '.2f')} / "
                 f"{fmt(r.onset_max_ms, '.2f')} ms{m('onset_p99_ms')}",
                 f"{fmt(r.pattern, '')}{m('pattern')}",
                 f"{fmt(r.level_min_db, '.1f')} / {fmt(r.level_median_db, '.1f')} / "
                 f"{fmt(r.level_max_db, '.1f')} dBFS{level_mark}",
                 f"{fmt(r.start_ms, '.0f', ' ms')}{m('start_ms')}",
                 f"{fmt(r.lead_median_ms, '.0f')} / {fmt(r.lead_max_ms, '.0f')} ms{m('lead_max_ms')}",
                 load] + stall_cells(stall, run, r)
        lines.append("| " + " | ".join(cells) + " |")
    if any(r.id == "kelvoran" and r.recorded for r in run.rows):
        t = {k: v[0] for k, v in TARGETS.items()}
        lines.append(f"| target for kelvoran | {t['cycle_ratio']} | {t['onset_p99_ms']} | {t['pattern']} | "
                     f"each tone −28 to −22 dBFS | {t['start_ms']} | {t['lead_max_ms']} | — | — | — |")
    return "\n".join(lines) + "\n"


def targets_text(run):
    lines = []
    for text, xs, test, form in targets_of(run):
        if "RSS" in text:  # one figure, the highest, not one a round
            lines.append(f"- {text}: {spread(xs, form)}{' met' if xs and test(xs[0]) else ' **missed**'}")
        else:
            lines.append(f"- {text}: {spread(xs, form)}{verdict(xs, test)}")
    return "\n".join(lines) + "\n"


def notes_for(run):
    notes = []
    if run.idle_server_ns_per_s:
        idle = ", ".join(f"{x / 1e6 * CYCLE_S:.1f}" for x in run.idle_server_ns_per_s)
        notes.append(f"Server: {run.server} ({run.server_version}); alone with the keeper, in each round, it took "
                     f"{idle} ms of CPU per {CYCLE_S:.2f} s.")
    else:
        notes.append("No server: no socket in the runtime folder, which is the user's own as on a desktop, ALSA "
                     "has Debian's own configuration, and kelvoran runs as nobody (root could write the console's "
                     "PC speaker).")
    notes.append(f"{run.rounds} rounds of {run.window_cycles} cycles ({run.window_cycles * CYCLE_S:.1f} s) a "
                 "window; the orders: " + "; ".join(", ".join(o) for o in run.orders) + ".")
    for r in run.rows:
        if not r.samples:
            continue
        threads = {}
        for s in r.samples:
            for n, ms in s.threads_cpu.items():
                threads.setdefault(n, []).append(ms)
        words = []
        if threads and len(threads) > 1:
            words.append("CPU per cycle by thread, median: " + ", ".join(
                f"{n} {statistics.median(v):.2f}" for n, v in sorted(threads.items(), key=lambda x: -max(x[1]))) + " ms")
        asked = [s.rate_hz for s in r.samples if s.rate_hz is not None]
        if asked:
            words.append("asked to wake " + ", ".join(f"{x:.1f}" for x in asked) + " times a second, woke "
                         + ", ".join(f"{s.wakeups_per_s:.1f}" for s in r.samples))
        shm = [s.pulse_shm for s in r.samples if s.pulse_shm is not None]
        if shm:
            words.append(f"mapped the server's shared memory in {sum(shm)} of {len(shm)} windows")
        if words:
            notes.append(f"{r.name}: " + "; ".join(words) + ".")
        if r.recorded and r.clock is not None:
            c = r.clock
            leads_ms = ", ".join("none found" if x is None else f"{x:.0f}" for x in r.leads_ms)
            notes.append(f"{r.name}, recorded: {fmt(r.tones, '.0f')} tones measured; pattern over the whole "
                         f"recording, stops included: {r.pattern}; sound after each stop {leads_ms} ms (below 0: "
                         f"the stop fell in a rest and nothing more came; counted as 0); spawning took "
                         f"{r.spawn_ms:.1f} ms of the start figure; sink latency {r.sink_latency} beside the "
                         f"recording; the recording's clock ran {round(c.drift_ppm) + 0:+d} ppm against "
                         f"CLOCK_MONOTONIC, parec ({run.parec_latency}) read every {c.read_ms:.1f} ms and lagged "
                         f"the line through the earliest reads by {c.lag_median_ms:.1f} ms median, "
                         f"{c.lag_p99_ms:.1f} ms p99.")
        if r.stderr:
            notes.append(f"{r.name} said on stderr: `{r.stderr.splitlines()[0]}`")
    return notes


COMMON_NOTES = [
    "Rounds: in each, every player runs once for the same window with no recording, one after another, and "
    "the server's CPU is taken once over as long a window with only the keeper playing (silence from pacat, "
    "so that the sink renders in real time; it plays beside every row too). The order is rotated by one "
    "from round to round; the floor runs right after kelvoran, at the wake-up rate kelvoran had in that "
    "round. A window begins 1 s and a whole cycle after the player starts (every tone made once), with 1 s "
    "between windows for the server to be done with the last stream. Ratios are taken within each round, "
    "where the machine's other load is the most alike, and a cost target is marked met when the median "
    "of those per-round figures meets it (how many rounds did, beside it).",
    "CPU: all the player's threads' time on a CPU (/proc/PID/task/*/schedstat, first field, user and system), "
    "over the window, per 2.52 s; for the shell loop, user + system time of the loop's shell and every play "
    "and sleep it waited for (wait4), per 36 tones, in one run of its own: each of its tones is a start-up. "
    "Wake-ups: context switches of all the player's threads, voluntary and not, over the same window.",
    "Floor: bench/floor.cpp, which only sleeps to absolute CLOCK_MONOTONIC deadlines (clock_nanosleep "
    "TIMER_ABSTIME) at the rate it is given: what a program that wakes as often as kelvoran costs at least.",
    "Server CPU over idle: the sound server's own processes (pulseaudio; or pipewire, wireplumber and "
    "pipewire-pulse), all their threads, in the same window as the row's CPU, less what they took a second "
    "in that round's idle window. PulseAudio runs with shared memory, as a desktop runs it (the end-to-end "
    "tests run it without); its clients' use of it is checked in each window (their memfd mapping).",
    "Peak RSS: the player's VmHWM at the end of each window and of the recorded pass, the highest of them; "
    "the shell loop's ru_maxrss from wait4, that is the largest of the shell and its play processes.",
    "Recorded pass: after the rounds each player is played once more, recorded from the sink's monitor by "
    "parec at the latency the harness's recorders ask for (harness/record.sh: on PipeWire no less than the "
    "1024 frames the program asks for, since a recorder asking less sets the graph period for every "
    "client), every read logged with CLOCK_MONOTONIC. Every figure of it is tone_scan's "
    "(tools/tone_scan.cpp). `--pace` over the tones from the first cycle start to the end of the measured "
    "stretch, which has no stop in it, so that every silence counts (`--stall-ms 1e9`), gives the cycle (36 × "
    "the mean onset-to-onset interval, a tone cut by a dropout counted once) and the onset deviation "
    "(|interval − 70 ms|), on the recording's sample clock. Its checks over the whole recording, stops included "
    f"(each a silence of at least {STOP_S * 1000:.0f} ms less the {LEAD_MAX_MS:.0f} ms that may be heard after it, "
    "and on PipeWire less a graph period, in whole periods of which the graph plays), give the pattern column: "
    "`exact`, or the first check that failed.",
    "Tone level: tone_scan's RMS of each tone the pace is taken over, over the part that sounds (from the first "
    "to the last sample louder than 100 of 32768, dips under 5 ms bridged) less 2 ms at each end for the fades; "
    "0 dBFS is the RMS of a square wave at full scale, so a full-scale sine reads −3.0 dBFS. The target is the "
    f"one the end-to-end test sets with `tone_scan --rms-db {LEVEL_DB[0]:.0f} {LEVEL_DB[1]:.0f}`.",
    "Start to first sound and sound after SIGSTOP set CLOCK_MONOTONIC times taken by the bench (just before "
    "spawning, just before sending SIGSTOP to the process group) against the recording. A sample has been "
    "rendered by the time the read that brings it returns, so the earliest reads give the line from sample "
    "index to time; the lag figures say how close the reads stay to it. Times so found are when the server "
    "rendered the sound; take them as ± the sink's latency. A real sound card would add its own output "
    "latency to both.",
    f"Sound after SIGSTOP: stops of {STOP_S} s at random points after the measured cycles, sent to the process "
    "group (for the shell loop: the shell and its current play or sleep); the time from the stop to the end of "
    "the last sound before the silence.",
    "Every core busy: a separate kelvoran run of as many cycles beside as many bounded busy loops as the "
    "machine has CPUs (under taskset they share the CPUs the bench may use); extra gaps are silences longer than 25 ms between sounds, dropouts silences inside a "
    "tone (tone_scan's `silences_over_25ms` and `dropouts`); the cycle ratio counts a tone cut by a dropout once.",
    f"pacat: `pacat --latency-msec={PACAT_LATENCY_MS}` and pw-play: `pw-play --latency={PW_PLAY_LATENCY}`, "
    "playing the pattern made by tools/tone_synth (band-limited, as kelvoran's own tones, each at an RMS "
    "of −25 dBFS); on PipeWire pacat goes through pipewire-pulse.",
    "PipeWire's forced graph periods: the harness's server_quantum (clock.force-quantum) for every client.",
    "Shell loop: `play -q -n synth 0.05 square F; sleep 0.02` per tone in bash (sox's default driver, "
    "pulseaudio), not whole cycles.",
]


def stall_note(stall):
    if stall is None:
        return ("- stall.py: no figures in this folder yet (bench/run --stall runs it); the stall columns are "
                "empty.")
    return (f"- stall.py columns: from bench/stall.py's run of {stall['date']} on {stall['describe']} "
            f"({stall['runs']} run(s) of {stall['stalls_per_d']} stops per d of {stall['stalls_ms']} ms, at the "
            f"graph period its clients ask; sound after {stall['long_stop_ms']} ms stops), in stall.md beside "
            "this file; not from this run unless the dates agree. The rows it does not play are empty.")


def csv(runs):
    lines = ["config,row,figure,value"]
    for run in runs:
        floor, k = row(run, "floor"), row(run, "kelvoran")
        for r in run.rows:
            per = [(f"cpu_ms_per_cycle_{s.round}", s.cpu_ms_per_cycle) for s in r.samples]
            if r.samples:
                per.append(("cpu_ms_per_cycle_median", statistics.median(cpu(s) for s in r.samples)))
                per.append(("wakeups_per_s_median", statistics.median(s.wakeups_per_s for s in r.samples)))
                if run.idle_server_ns_per_s:
                    per.append(("server_ms_per_cycle_median", statistics.median(server_ms(run, s) for s in r.samples)))
                if floor is not None and r.id != "floor" and ratios(r, floor, cpu):
                    per.append(("to_floor_median", statistics.median(ratios(r, floor, cpu))))
                if k is not None and r.id not in ("kelvoran", "floor") and ratios(k, r, cpu):
                    per.append(("kelvoran_to_this_median", statistics.median(ratios(k, r, cpu))))
            per.append(("peak_rss_mib", peak_rss(r)))
            if r.recorded:
                per += [(key, getattr(r, key)) for key in ["cycle_ratio", "onset_p99_ms", "pattern", "level_min_db",
                                                           "level_max_db", "start_ms", "lead_median_ms", "lead_max_ms"]]
            for key, v in per:
                lines.append(f"{run.config},{r.id},{key},{'' if v is None else v if isinstance(v, str) else round(v, 6)}")
    return "\n".join(lines) + "\n"


def report(args):
    runs = [load_run(p) for p in args.runs]
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    stall_file = out / "stall.json"
    stall = json.loads(stall_file.read_text()) if stall_file.exists() else None
    md = ""
    for run in runs:
        md += f"## {run.title}\n\n### Cost, {run.rounds} rounds\n\n" + cost_table(run) + "\n"
        md += "Targets, from the figures within each round:\n\n" + targets_text(run) + "\n"
        if any(r.recorded for r in run.rows):
            md += "### Pace and honesty, one recorded pass\n\n" + pace_table(run, stall) + "\n"
        md += "\n".join(f"- {n}" for n in notes_for(run)) + "\n\n"
    first = runs[0]  # there is one at least
    md += "## How the figures are taken\n\n" + "\n".join(f"- {n}" for n in COMMON_NOTES) + "\n"
    md += stall_note(stall) + "\n"
    md += (f"- {first.rounds} rounds of {first.window_cycles} cycles; recorded passes of {first.cycles} cycles "
           f"and {first.stops} stops; {first.baseline_tones} tones of the shell loop; kelvoran: {args.kelvoran} "
           f"({args.describe}); {len(os.sched_getaffinity(0))} of {os.cpu_count()} CPUs; "
           f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}.\n")
    kelvoran = [r for run in runs for r in run.rows if r.id == "kelvoran" and r.recorded and r.raw]
    if kelvoran and spectrogram(kelvoran[0], out):
        md += "\n![one cycle of kelvoran](spectrogram.png)\n"
    (out / "latest.md").write_text(md)
    (out / "latest.csv").write_text(csv(runs))
    if args.format == "md":
        print(md, end="")
    elif args.format == "csv":
        print(csv(runs), end="")
    else:
        print("\n".join(" ".join(line.split(",")) for line in csv(runs).splitlines()[1:]))
    say(f"written to {out}/latest.md, latest.csv" + (", spectrogram.png" if kelvoran else ""))


def main():
    ap = argparse.ArgumentParser(prog="bench/run")
    ap.add_argument("--out", required=True)
    ap.add_argument("--kelvoran", required=True)
    ap.add_argument("--describe", default="")
    ap.add_argument("--print", choices=["md", "csv", "line"], default="md", dest="format")
    ap.add_argument("runs", nargs="+")
    report(ap.parse_args())


if __name__ == "__main__":
    main()
