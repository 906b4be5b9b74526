# SPDX-License-Identifier: MIT
# Writes the benchmark's tables (markdown, csv, a line a row) from the rows
# measure.py left, a JSON file a server. Started by bench/run; see there for
# the options.
import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
# The notes and the spectrogram speak of how the rows were measured.
from measure import CYCLE_S, PACAT_LATENCY_MS, RATE, STOP_S, say  # noqa: E402
from rows import load_run  # noqa: E402

LEVEL_DB = (-28, -22)  # each tone's RMS, as tests/e2e/cases/pattern.sh asks of tone_scan --rms-db

# figure: (text, test of the value and of the row's server's pacat row)
TARGETS = {
    "cycle_ratio": ("within 0.0005 of 1", lambda v, peer: abs(v - 1) <= 0.0005),
    "onset_p99_ms": ("p99 ≤ 0.5 ms", lambda v, peer: v <= 0.5),
    "pattern": ("exact", lambda v, peer: v == "exact"),
    "level_min_db": ("each tone ≥ −28 dBFS", lambda v, peer: v >= LEVEL_DB[0]),
    "level_max_db": ("each tone ≤ −22 dBFS", lambda v, peer: v <= LEVEL_DB[1]),
    "cpu_ms_per_cycle": ("≤ 5 ms", lambda v, peer: v <= 5),
    "server_ms_per_cycle": ("≤ the pacat row's", lambda v, peer: peer is not None and v <= peer),
    "rss_mib": ("≤ 8 MiB", lambda v, peer: v <= 8),
    "start_ms": ("≤ 50 ms", lambda v, peer: v <= 50),
    "lead_max_ms": ("max ≤ 40 ms: the 30 ms lead, the sink's latency, ±5 ms", lambda v, peer: v <= 40),
}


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
                    "-t", "kelvoran: one cycle, 2.52 s", "-c", "recorded from the sound server's monitor"],
                   check=True)
    return True


def fmt(v, form, unit=""):
    return "n/a" if v is None else f"{v:{form}}{unit}"


def pacat_row(rows, r):
    for q in rows:
        if q.id == "pacat" and q.server == r.server:
            return q
    return None


def mark(rows, r, key):
    if r.id != "kelvoran":
        return ""
    v = getattr(r, key)
    peer = pacat_row(rows, r)
    peer = None if peer is None else getattr(peer, key)
    return " met" if v is not None and TARGETS[key][1](v, peer) else " **missed**"


HEAD = ["", "cycle (ratio to 2.520 s)", "onset-to-onset − 70 ms: median / p99 / max", "pattern",
        "tone level (RMS): min / median / max",
        "CPU per cycle, all threads", "server CPU per cycle over idle", "peak RSS", "start to first sound",
        "sound after SIGSTOP: median / max", "every core busy: cycle ratio, extra gaps, dropouts"]


def table(rows):
    lines = ["| " + " | ".join(HEAD) + " |", "|" + "---|" * len(HEAD)]
    for r in rows:
        load = "—" if r.load is None else \
            f"{fmt(r.load.cycle_ratio, '.5f')}, {fmt(r.load.gaps, '.0f')}, {fmt(r.load.dropouts, '.0f')}"
        m = lambda key: mark(rows, r, key)
        # Met only when the quietest and the loudest tone both are.
        level_mark = " **missed**" if "missed" in m("level_min_db") + m("level_max_db") else m("level_min_db")
        cells = [r.name,
                 f"{fmt(r.cycle_s, '.4f', ' s')} ({fmt(r.cycle_ratio, '.5f')}){m('cycle_ratio')}",
                 f"{fmt(r.onset_median_ms, '.2f')} / {fmt(r.onset_p99_ms, '.2f')} / "
                 f"{fmt(r.onset_max_ms, '.2f')} ms{m('onset_p99_ms')}",
                 f"{fmt(r.pattern, '')}{m('pattern')}",
                 f"{fmt(r.level_min_db, '.1f')} / {fmt(r.level_median_db, '.1f')} / "
                 f"{fmt(r.level_max_db, '.1f')} dBFS{level_mark}",
                 f"{fmt(r.cpu_ms_per_cycle, '.1f', ' ms')}{m('cpu_ms_per_cycle')}",
                 f"{fmt(r.server_ms_per_cycle, '+.1f', ' ms')}{m('server_ms_per_cycle')}",
                 f"{fmt(r.rss_mib, '.1f', ' MiB')}{m('rss_mib')}",
                 f"{fmt(r.start_ms, '.0f', ' ms')}{m('start_ms')}",
                 f"{fmt(r.lead_median_ms, '.0f')} / {fmt(r.lead_max_ms, '.0f')} ms{m('lead_max_ms')}",
                 load]
        lines.append("| " + " | ".join(cells) + " |")
    if any(r.id == "kelvoran" for r in rows):
        t = {k: v[0] for k, v in TARGETS.items()}
        lines.append(f"| target for kelvoran | {t['cycle_ratio']} | {t['onset_p99_ms']} | {t['pattern']} | "
                     "each tone −28 to −22 dBFS | "
                     f"{t['cpu_ms_per_cycle']} | {t['server_ms_per_cycle']} | {t['rss_mib']} | {t['start_ms']} | "
                     f"{t['lead_max_ms']} | — |")
    return "\n".join(lines) + "\n"


# Every row has these; tone_scan's pace is None, written empty, when too few tones were heard.
ALWAYS_KEYS = ["tones", "cycle_s", "cycle_ratio", "onset_median_ms", "onset_p99_ms", "onset_max_ms", "pattern"]
# Left out where None: the row was not measured for it, or it was not found.
FOUND_KEYS = ["level_min_db", "level_median_db", "level_max_db", "cpu_ms_per_cycle", "server_ms_per_cycle",
             "wakeups_per_s", "rss_mib", "start_ms", "lead_median_ms", "lead_max_ms"]


def figures(r):
    """The (name, value) pairs of a row in the csv and the line."""
    pairs = [(k, getattr(r, k)) for k in ALWAYS_KEYS]
    pairs += [(k, getattr(r, k)) for k in FOUND_KEYS if getattr(r, k) is not None]
    if r.load is not None:
        pairs += [("load_ratio", r.load.cycle_ratio), ("load_gaps", r.load.gaps), ("load_dropouts", r.load.dropouts)]
    return pairs


def value(v):
    return "" if v is None else v if isinstance(v, str) else round(v, 6)


def csv(rows):
    lines = ["server,row,figure,value,target,met"]
    for r in rows:
        for k, v in figures(r):
            target = TARGETS[k][0] if k in TARGETS and r.id == "kelvoran" else ""
            met = mark(rows, r, k).strip(" *") if target else ""
            lines.append(f"{r.server},{r.id},{k},{value(v)},\"{target}\",{met}")
    return "\n".join(lines) + "\n"


def line(r):
    kv = " ".join(f"{k}={value(v)}".replace(" ", "_") for k, v in figures(r))
    return f"{r.server}/{r.id} {kv}"


def notes_for(run, args):
    idle = " and ".join(f"{x:.1f}" for x in run.idle_server_ms_per_cycle)
    notes = [f"Server: {run.server} ({run.server_version}); alone with the keeper, before and after the "
             f"rows, it took {idle} ms of CPU per 2.52 s."]
    for r in run.rows:
        c = r.clock
        leads_ms = ", ".join("none found" if x is None else f"{x:.0f}" for x in r.leads_ms)
        extra = ""
        if r.threads_cpu is not None:
            threads = ", ".join(f"{n} {ms:.1f}" for n, ms in sorted(r.threads_cpu.items(), key=lambda x: -x[1]))
            extra = (f"; CPU per cycle by thread: {threads} ms; in the first cycle after 1 s {r.first_cpu_ms:.1f} ms;"
                     f" {r.wakeups_per_s:.0f} wake-ups a second")
        alone = "not read" if r.sink_latency_alone is None else r.sink_latency_alone
        notes.append(f"{r.name}: {fmt(r.tones, '.0f')} tones measured; pattern over the whole recording, "
                     f"stops included: {r.pattern}; sound after each stop {leads_ms} ms "
                     f"(below 0: the stop fell in a rest and nothing more came; counted as 0){extra}; "
                     f"spawning took {r.spawn_ms:.1f} ms of the start figure; sink latency while playing "
                     f"{alone} alone, {r.sink_latency} beside the recording; the recording's clock ran {round(c.drift_ppm) + 0:+d} ppm against "
                     f"CLOCK_MONOTONIC, parec's reads came every {c.read_ms:.1f} ms and lagged "
                     f"the line through the earliest ones by {c.lag_median_ms:.1f} ms median, "
                     f"{c.lag_p99_ms:.1f} ms p99.")
        if r.stderr:
            notes.append(f"{r.name} said on stderr: `{r.stderr.splitlines()[0]}`")
    return notes


COMMON_NOTES = [
    "Every figure from a recording is tone_scan's (tests/tools/tone_scan.cpp). `--pace` over the tones from the "
    "first cycle start (the recording begins before the player) to the end of the measured stretch, which has no "
    "stop in it, so that every silence counts (`--stall-ms 1e9`), gives the cycle (36 × the mean onset-to-onset "
    "interval, a tone cut by a dropout counted once) and the onset deviation (|interval − 70 ms|), on the "
    "recording's sample clock. Its checks over the whole recording, stops included (each a silence of at least "
    "570 ms), give the pattern column: `exact`, or the first check that failed.",
    "Tone level: tone_scan's RMS of each tone the pace is taken over, on the same recording of the sink's "
    "monitor, over the part that sounds (from the first to the last sample louder than 100 of 32768, dips under "
    "5 ms bridged) less 2 ms at each end for the fades; 0 dBFS is the RMS of a square wave at full scale "
    "(every sample ±32768), so a full-scale sine reads −3.0 dBFS. The target is the one the end-to-end test "
    "sets with `tone_scan --rms-db -28 -22`. tone_scan does not report clipping, so none is shown.",
    "CPU: measured in a run of its own with no recording (a recording at 5 ms latency wakes the server 200 times a "
    "second, and that cost and its noise would drown the player's), then the player runs again, recorded, for "
    "every other figure. For kelvoran and pacat, all the process's threads' time on a CPU "
    "(/proc/PID/task/*/schedstat), user and system, from 1 s plus one whole cycle after the start to the end of the "
    "measured cycles (with --cycles 1, that first cycle), per 2.52 s; for the shell loop, user + system time of the "
    "loop's shell and every play and sleep it waited for (wait4), per 36 tones: each of its tones is a start-up.",
    "Server CPU over idle: the sound server's own processes (pulseaudio; or pipewire, wireplumber and "
    "pipewire-pulse), all their threads, in the same window as the row's CPU, less what they took per second with "
    "only the keeper playing (silence from pacat, so the sink renders in real time; it plays beside every row "
    "too), the mean of a window as long before and after the rows. Wake-ups: context switches of all the "
    "player's threads, voluntary and not, in the same window.",
    "Peak RSS: the player's VmHWM just before it is ended; the shell loop's ru_maxrss from wait4, that is the "
    "largest of the shell and its play processes.",
    "Start to first sound and sound after SIGSTOP set CLOCK_MONOTONIC times taken by the bench (just before "
    "spawning, just before sending SIGSTOP to the process group) against the recording. parec records the "
    "sink's monitor at 5 ms latency and every read of its output is logged with CLOCK_MONOTONIC. A sample "
    "has been rendered by the time the read that brings it returns, so the earliest reads give the line "
    "from sample index to time; the lag figures say how close the reads stay to it. Times so found "
    "are when the sound server rendered the sound. The null sink renders up to its latency ahead of its "
    "clock, so a sample's nominal playing time is 0 to 5 ms later: take both figures as ±5 ms. A real "
    "sound card would add its own output latency to both.",
    f"Sound after SIGSTOP: stops of {STOP_S} s at random points after the measured cycles, sent to the process "
    "group (for the shell loop: the shell and its current play or sleep); the time from the stop to the end of "
    "the last sound before the silence.",
    "Every core busy: a separate kelvoran run of as many cycles beside one bounded busy loop a CPU; extra gaps are "
    "silences longer than 25 ms between sounds, dropouts silences inside a tone (tone_scan's `silences_over_25ms` "
    "and `dropouts`); the cycle ratio counts a tone cut by a dropout once.",
    f"pacat: `pacat --latency-msec={PACAT_LATENCY_MS}` playing a raw file of the pattern made by "
    "tests/tools/tone_synth (band-limited, as kelvoran's own tones, each at an RMS of −25 dBFS), the best plain client of the PulseAudio "
    "protocol; on PipeWire it goes through pipewire-pulse.",
    "Shell loop: `play -q -n synth 0.05 square F; sleep 0.02` per tone in bash (sox's default driver, "
    "pulseaudio), not whole cycles.",
]


def report(args):
    runs = [load_run(p) for p in args.runs]
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    rows = [r for run in runs for r in run.rows]
    md = ""
    for run in runs:
        title = {"pulseaudio": "PulseAudio", "pipewire": "PipeWire"}.get(run.server, run.server)
        md += f"## {title}\n\n" + table(run.rows) + "\n" + "\n".join(f"- {n}" for n in notes_for(run, args))
        md += "\n\n"
    first = runs[0]  # there is one at least
    md += "## How the figures are taken\n\n" + "\n".join(f"- {n}" for n in COMMON_NOTES) + "\n"
    md += (f"- {first.cycles} cycles, {first.stops} stops, {first.baseline_tones} tones of the "
           f"shell loop; kelvoran: {args.kelvoran} ({args.describe}); {os.cpu_count()} CPUs; "
           f"{time.strftime('%Y-%m-%d %H:%M')}.\n")
    kelvoran = [r for r in rows if r.id == "kelvoran"]
    if kelvoran and spectrogram(kelvoran[0], out):
        md += "\n![one cycle of kelvoran](spectrogram.png)\n"
    (out / "latest.md").write_text(md)
    (out / "latest.csv").write_text(csv(rows))
    if args.format == "md":
        print(md, end="")
    elif args.format == "csv":
        print(csv(rows), end="")
    else:
        print("\n".join(line(r) for r in rows))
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
