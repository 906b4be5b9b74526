# SPDX-License-Identifier: MIT
# Plays kelvoran and a shell loop of the same tones into the private sound
# server that bench/run started, records its monitor and measures pace, cost
# and honesty. Started by bench/run; see there for the options.
import argparse
import os
import random
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

RATE = 48000
TONE_MS = 70.0
CYCLE_S = 2.520
CYCLE_HZ = [100, 126, 150, 200, 252, 300, 400, 504, 599, 800, 1008, 1199, 1600, 2016, 2397, 3200, 4032, 4795,
            6400, 5382, 4271, 3200, 2691, 2136, 1600, 1345, 1068, 800, 673, 534, 400, 336, 267, 200, 168, 133]
STOP_S = 0.5
EXTRA_GAP_MS = 25.0

TARGETS = {  # figure: (text, test)
    "cycle_ratio": ("within 0.0005 of 1", lambda v: abs(v - 1) <= 0.0005),
    "onset_p99_ms": ("p99 ≤ 0.5 ms", lambda v: v <= 0.5),
    "cpu_ms_per_cycle": ("≤ 10 ms", lambda v: v <= 10),
    "rss_mib": ("≤ 8 MiB", lambda v: v <= 8),
    "start_ms": ("≤ 150 ms", lambda v: v <= 150),
    "lead_max_ms": ("max ≤ 40 ms", lambda v: v <= 40),
}

started = []  # every process group started here, ended in the end
work = Path(os.environ.get("BENCH_WORK", "/tmp"))


def mono():
    return time.monotonic()


def say(*words):
    print("bench:", *words, file=sys.stderr, flush=True)


def spawn(args, **kw):
    # A group of its own, so a stop or an end reaches the shell loop's children too.
    p = subprocess.Popen(args, start_new_session=True, **kw)
    started.append(p)
    with open(work / "groups", "a") as f:
        f.write(f"{p.pid}\n")
    return p


def end(p):
    if p.returncode is None:
        for sig in (signal.SIGCONT, signal.SIGTERM):
            try:
                os.killpg(p.pid, sig)
            except ProcessLookupError:
                pass
        try:
            p.wait(timeout=3)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()


def end_all():
    for p in reversed(started):
        end(p)


def sleep_until(t):
    while (left := t - mono()) > 0:
        time.sleep(left)


def alive(p, what):
    if p.poll() is not None:
        raise SystemExit(f"bench: {what} ended by itself (status {p.returncode})")


def pct(xs, q):
    xs = sorted(xs)
    if not xs:
        return None
    i = (len(xs) - 1) * q
    lo = int(i)
    hi = min(lo + 1, len(xs) - 1)
    return xs[lo] + (xs[hi] - xs[lo]) * (i - lo)


class Recording:
    """parec at low latency into stamp.py, which logs when the bytes arrive."""

    def __init__(self, name, tone_scan):
        self.raw = work / f"{name}.raw"
        self.stamps = work / f"{name}.stamps"
        self.tone_scan = tone_scan
        self.parec = spawn(["parec", "-d", "out.monitor", "--format=s16le", f"--rate={RATE}", "--channels=1",
                            "--latency-msec=5"], stdout=subprocess.PIPE, stderr=open(work / f"{name}.parec.log", "w"))
        self.reader = spawn([sys.executable, str(Path(__file__).with_name("stamp.py")), str(self.raw),
                             str(self.stamps)], stdin=self.parec.stdout)
        self.parec.stdout.close()
        deadline = mono() + 5
        while not (self.raw.exists() and self.raw.stat().st_size > 0):
            if mono() > deadline:
                raise SystemExit("bench: the recording did not start")
            time.sleep(0.02)
        time.sleep(0.3)  # enough arrivals logged before anything plays

    def stop(self):
        end(self.parec)
        self.reader.wait(timeout=10)
        self.clock()
        self.scan()

    def clock(self):
        # Sample n was rendered no later than its read returned. The reads that
        # came soonest give the line: time(n) = base + n / RATE.
        rows = [tuple(map(int, line.split())) for line in self.stamps.read_text().splitlines()]
        pairs = [(t / 1e9 - (b // 2) / RATE, t / 1e9) for t, b in rows]
        lags = [p[0] for p in pairs]
        self.base = min(lags)
        self.lag_ms = [(x - self.base) * 1000 for x in lags]
        self.read_ms = [(b[1] - a[1]) * 1000 for a, b in zip(pairs, pairs[1:])]
        # The same line from the first and last fifth: how far the sink's clock
        # strays from CLOCK_MONOTONIC.
        k = max(1, len(pairs) // 5)
        span = pairs[-1][1] - pairs[0][1]
        self.drift_ppm = (min(lags[-k:]) - min(lags[:k])) / span * 1e6 if span > 0 else 0.0

    def at(self, ms):
        return self.base + ms / 1000.0

    def sample_ms(self, t):
        return (t - self.base) * 1000.0

    def scan(self):
        out = subprocess.run([self.tone_scan, "--list", str(self.raw)], capture_output=True, text=True).stdout
        self.tones = []
        for line in out.splitlines():
            f = line.split("\t")
            if len(f) >= 4 and f[0].isdigit():
                onset, length, hz = (float(x.split()[0]) for x in f[1:4])
                self.tones.append({"on": onset, "len": length, "end": onset + length, "hz": hz})

    def between(self, t0, t1):
        a, b = self.sample_ms(t0), self.sample_ms(t1)
        return [t for t in self.tones if a <= t["on"] < b]


def merged(pieces):
    """Joins the pieces of a tone cut by a stall, so each onset is a tone's."""
    tones = []
    for p in pieces:
        q = tones[-1] if tones else None
        if q and q["len"] < 47 and q["len"] + p["len"] < 56 and (
                abs(p["hz"] - q["hz"]) <= 0.03 * q["hz"] or min(p["len"], q["len"]) < 8):
            q["len"] += p["len"]
            q["end"] = p["end"]
        else:
            tones.append(dict(p))
    return tones


def pace(pieces):
    tones = merged(pieces)
    on = [t["on"] for t in tones]
    if len(on) < 2:
        return {}
    dev = [abs(b - a - TONE_MS) for a, b in zip(on, on[1:])]
    cycle = 36 * (on[-1] - on[0]) / (len(on) - 1) / 1000
    return {"tones": len(on), "cycle_s": cycle, "cycle_ratio": cycle / CYCLE_S, "onset_median_ms": pct(dev, 0.5),
            "onset_p99_ms": pct(dev, 0.99), "onset_max_ms": max(dev)}


def extra_gaps(pieces):
    return sum(1 for a, b in zip(pieces, pieces[1:]) if b["on"] - a["end"] > EXTRA_GAP_MS)


def leads(rec, stops):
    """Sound heard after each SIGSTOP: the end of the last sound before the long silence."""
    found = []
    for t_stop in stops:
        s = rec.sample_ms(t_stop)
        last = None
        for a, b in zip(rec.tones, rec.tones[1:]):
            if b["on"] - a["end"] > 300 and s - 100 <= a["end"] <= s + 300:
                last = a
                break
        if last is None:  # no silence where the stop was: it went on sounding
            found.append(None)
        else:
            found.append((rec.at(last["end"]) - t_stop) * 1000)
    return found


def task_cpu_ns(pid):
    """Each thread's time on a CPU (user and system) to the nanosecond, by thread name."""
    by_name = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            ns = int((task / "schedstat").read_text().split()[0])
            name = (task / "comm").read_text().strip()
        except (FileNotFoundError, ProcessLookupError):
            continue
        by_name[name] = by_name.get(name, 0) + ns
    return by_name


def cpu_ms_per_cycle(a, b, seconds):
    return {name: (ns - a.get(name, 0)) / 1e6 / seconds * CYCLE_S for name, ns in b.items()}


def vm_hwm_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return None


def sink_latency():
    out = subprocess.run(["pactl", "list", "sinks"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.strip().startswith("Latency:"):
            return line.split(":", 1)[1].strip()
    return "unknown"


def do_stops(p, count, rng):
    stops = []
    for _ in range(count):
        time.sleep(rng.uniform(0.8, 1.6))
        alive(p, "the program")
        t = mono()
        os.killpg(p.pid, signal.SIGSTOP)
        stops.append(t)
        time.sleep(STOP_S)
        os.killpg(p.pid, signal.SIGCONT)
    return stops


def recorded_figures(r, rec, clean, t0, stops):
    """Pace, start and lead, the same way for every row."""
    r.update(pace(clean))
    if clean:
        r["start_ms"] = (rec.at(clean[0]["on"]) - t0) * 1000
    lead_figures(r, rec, stops)
    r["rec"] = rec
    r["clean"] = clean


def lead_figures(r, rec, stops):
    found = leads(rec, stops)
    heard = [max(0.0, x) for x in found if x is not None]
    r["leads_ms"] = found
    if heard and len(heard) == len(found):
        r["lead_median_ms"] = statistics.median(heard)
        r["lead_max_ms"] = max(heard)


def run_kelvoran(args, rng):
    r = {"name": "kelvoran", "id": "kelvoran"}
    say(f"kelvoran: {args.cycles} cycles, then {args.stops} stops")
    rec = Recording("kelvoran", args.tone_scan)
    err = open(work / "kelvoran.err", "w")
    t0 = mono()
    p = spawn([args.kelvoran], stdout=subprocess.DEVNULL, stderr=err)
    r["spawn_ms"] = (mono() - t0) * 1000
    time.sleep(0.5)
    r["sink_latency"] = sink_latency()
    # Steady state: after 1 s and one whole cycle, every tone has been made once.
    sleep_until(t0 + 1.0)
    alive(p, "kelvoran")
    ta, ca = mono(), task_cpu_ns(p.pid)
    sleep_until(t0 + 1.0 + CYCLE_S)
    alive(p, "kelvoran")
    tb, cb = mono(), task_cpu_ns(p.pid)
    r["first_cpu_ms"] = sum(cpu_ms_per_cycle(ca, cb, tb - ta).values())
    t_clean = t0 + 1.0 + args.cycles * CYCLE_S
    if args.cycles > 1:
        sleep_until(t_clean)
        alive(p, "kelvoran")
        ta, ca = tb, cb
        tb, cb = mono(), task_cpu_ns(p.pid)
    r["threads_cpu"] = cpu_ms_per_cycle(ca, cb, tb - ta)
    r["cpu_ms_per_cycle"] = sum(r["threads_cpu"].values())
    stops = do_stops(p, args.stops, rng)
    time.sleep(1.0)
    alive(p, "kelvoran")
    r["rss_mib"] = vm_hwm_kib(p.pid) / 1024
    end(p)
    time.sleep(0.2)
    rec.stop()
    recorded_figures(r, rec, rec.between(t0, t_clean), t0, stops)
    r["stderr"] = (work / "kelvoran.err").read_text().strip()
    return r


def run_load(args, r):
    n = os.cpu_count() or 1
    say(f"kelvoran with {n} busy loops: {args.cycles} cycles")
    rec = Recording("load", args.tone_scan)
    play_s = 1.0 + args.cycles * CYCLE_S
    loops = [spawn(["timeout", str(int(play_s + 10)), "sh", "-c", "while :; do :; done"]) for _ in range(n)]
    time.sleep(0.3)
    t0 = mono()
    p = spawn([args.kelvoran], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sleep_until(t0 + play_s)
    alive(p, "kelvoran")
    t1 = mono()
    end(p)
    for q in loops:
        end(q)
    time.sleep(0.2)
    rec.stop()
    pieces = rec.between(t0, t1)
    r["load_ratio"] = pace(pieces).get("cycle_ratio")
    r["load_gaps"] = extra_gaps(pieces)
    r["load_rec"] = rec


def run_loop(args, rng):
    freqs = [CYCLE_HZ[i % 36] for i in range(args.baseline_tones)]
    body = f"for f in {' '.join(map(str, freqs))}; do play -q -n synth 0.05 square $f; sleep 0.02; done"
    r = {"name": f"shell loop ({args.baseline_tones} tones)", "id": "shell_loop"}
    say(f"shell loop: {args.baseline_tones} tones, then {args.stops} stops")
    rec = Recording("loop", args.tone_scan)
    t0 = mono()
    p = spawn(["bash", "-c", body], stdout=subprocess.DEVNULL, stderr=open(work / "loop.err", "w"))
    r["spawn_ms"] = (mono() - t0) * 1000
    # wait4 on the loop's shell: CPU and peak RSS of it and of every play and sleep it waited for.
    _, status, use = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    t1 = mono()
    r["cpu_ms_per_cycle"] = (use.ru_utime + use.ru_stime) * 1000 / args.baseline_tones * 36
    r["rss_mib"] = use.ru_maxrss / 1024
    time.sleep(0.3)
    # The stops need a loop that goes on for as long as they take.
    q = spawn(["bash", "-c", f"while :; do {body}; done"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    r["sink_latency"] = sink_latency()
    stops = do_stops(q, args.stops, rng)
    time.sleep(1.0)
    end(q)
    time.sleep(0.3)
    rec.stop()
    recorded_figures(r, rec, rec.between(t0, t1 + 0.1), t0, stops)
    r["loop_status"] = p.returncode
    return r


def spectrogram(r, out):
    """One cycle of kelvoran from a cycle start in the steady stretch."""
    tones = merged(r["clean"])
    starts = [t for i, t in enumerate(tones) if abs(t["hz"] - 100) < 2 and i + 36 < len(tones)]
    if not starts:
        return False
    start = starts[1] if len(starts) > 1 else starts[0]
    png = out / "spectrogram.png"
    subprocess.run(["sox", "-t", "raw", "-r", str(RATE), "-e", "signed", "-b", "16", "-c", "1", str(r["rec"].raw),
                    "-n", "trim", f"{(start['on'] - 10) / 1000:.4f}", f"{CYCLE_S}", "rate", "16k",
                    "spectrogram", "-o", str(png), "-x", "700", "-y", "240", "-z", "80", "-m",
                    "-t", "kelvoran: one cycle, 2.52 s", "-c", "recorded from the sound server's monitor"],
                   check=True)
    return True


def fmt(v, form, unit=""):
    return "n/a" if v is None else f"{v:{form}}{unit}"


def mark(r, key):
    if not r["name"].startswith("kelvoran"):
        return ""
    v = r.get(key)
    return " met" if v is not None and TARGETS[key][1](v) else " **missed**"


def table(rows, args, notes):
    head = ["", "cycle (ratio to 2.520 s)", "onset-to-onset − 70 ms: median / p99 / max",
            "CPU per cycle", "peak RSS", "start to first sound", "sound after SIGSTOP: median / max",
            "every core busy: cycle ratio, extra gaps"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for r in rows:
        g = r.get
        load = "—" if "load_gaps" not in r else f"{fmt(g('load_ratio'), '.5f')}, {g('load_gaps')}"
        cells = [r["name"],
                 f"{fmt(g('cycle_s'), '.4f', ' s')} ({fmt(g('cycle_ratio'), '.5f')}){mark(r, 'cycle_ratio')}",
                 f"{fmt(g('onset_median_ms'), '.2f')} / {fmt(g('onset_p99_ms'), '.2f')} / "
                 f"{fmt(g('onset_max_ms'), '.2f')} ms{mark(r, 'onset_p99_ms')}",
                 f"{fmt(g('cpu_ms_per_cycle'), '.1f', ' ms')}{mark(r, 'cpu_ms_per_cycle')}",
                 f"{fmt(g('rss_mib'), '.1f', ' MiB')}{mark(r, 'rss_mib')}",
                 f"{fmt(g('start_ms'), '.0f', ' ms')}{mark(r, 'start_ms')}",
                 f"{fmt(g('lead_median_ms'), '.0f')} / {fmt(g('lead_max_ms'), '.0f')} ms{mark(r, 'lead_max_ms')}",
                 load]
        lines.append("| " + " | ".join(cells) + " |")
    if any(r["name"] == "kelvoran" for r in rows):
        t = {k: v[0] for k, v in TARGETS.items()}
        lines.append(f"| target for kelvoran | {t['cycle_ratio']} | {t['onset_p99_ms']} | {t['cpu_ms_per_cycle']} | "
                     f"{t['rss_mib']} | {t['start_ms']} | {t['lead_max_ms']} | — |")
    return "\n".join(lines) + "\n\n" + "\n".join(f"- {n}" for n in notes) + "\n"


CSV_KEYS = ["tones", "cycle_s", "cycle_ratio", "onset_median_ms", "onset_p99_ms", "onset_max_ms", "cpu_ms_per_cycle",
            "rss_mib", "start_ms", "lead_median_ms", "lead_max_ms", "load_ratio", "load_gaps"]


def csv(rows):
    lines = ["row,figure,value,target,met"]
    for r in rows:
        for k in CSV_KEYS:
            if k not in r:
                continue
            v = r[k]
            target = TARGETS[k][0] if k in TARGETS and r["name"] == "kelvoran" else ""
            met = mark(r, k).strip(" *") if target else ""
            lines.append(f"{r['id']},{k},{'' if v is None else round(v, 6)},{target},{met}")
    return "\n".join(lines) + "\n"


def line(r):
    kv = " ".join(f"{k}={'' if r[k] is None else round(r[k], 6)}" for k in CSV_KEYS if k in r)
    return f"{r['id']} {kv}"


def notes_for(rows, args):
    notes = []
    for r in rows:
        rec = r["rec"]
        leads_ms = ", ".join("none found" if x is None else f"{x:.0f}" for x in r["leads_ms"])
        extra = ""
        if "threads_cpu" in r:
            threads = ", ".join(f"{n} {ms:.1f}" for n, ms in sorted(r["threads_cpu"].items(), key=lambda x: -x[1]))
            extra = f"; CPU per cycle by thread: {threads} ms; in the first cycle after 1 s {r['first_cpu_ms']:.1f} ms"
        notes.append(f"{r['name']}: {r.get('tones', 0)} tones measured; sound after each stop {leads_ms} ms "
                     f"(below 0: the stop fell in a rest and nothing more came; counted as 0){extra}; "
                     f"spawning took {r['spawn_ms']:.1f} ms of the start figure; sink latency while playing "
                     f"{r['sink_latency']}; the recording's clock ran {round(rec.drift_ppm) + 0:+d} ppm against "
                     f"CLOCK_MONOTONIC, parec's reads came every {statistics.median(rec.read_ms):.1f} ms and lagged "
                     f"the line through the earliest ones by {pct(rec.lag_ms, 0.5):.1f} ms median, "
                     f"{pct(rec.lag_ms, 0.99):.1f} ms p99.")
        if r.get("stderr"):
            notes.append(f"kelvoran said on stderr: `{r['stderr'].splitlines()[0]}`")
    notes += [
        "Cycle: 36 × the mean onset-to-onset interval over the uninterrupted stretch (for kelvoran the mean of "
        "onset to onset of the same position one cycle later), on the recording's sample clock. Onset "
        "deviation: |interval − 70 ms| over the same tones.",
        "CPU: for kelvoran, all its threads' time on a CPU (/proc/PID/task/*/schedstat), user and system, "
        "from 1 s plus one whole cycle after the start to the end of the measured cycles (with --cycles 1, "
        "that first cycle), per 2.52 s; for the shell loop, user + system time of the loop's shell and every "
        "play and sleep it waited for (wait4), per 36 tones: each of its tones is a start-up. The sound "
        "server's own work is counted for neither.",
        "Peak RSS: kelvoran's VmHWM just before it is ended; the shell loop's ru_maxrss from wait4, that is "
        "the largest of the shell and its play processes.",
        "Start to first sound and sound after SIGSTOP set CLOCK_MONOTONIC times taken by the bench (just before "
        "spawning, just before sending SIGSTOP to the process group) against the recording. parec records the "
        "sink's monitor at 5 ms latency and every read of its output is logged with CLOCK_MONOTONIC. A sample "
        "has been rendered by the time the read that brings it returns, so the earliest reads give the line "
        "from sample index to time; the lag figures above say how close the reads stay to it. Times so found "
        "are when the sound server rendered the sound. The null sink renders up to its latency ahead of its "
        "clock, so a sample's nominal playing time is 0 to 5 ms later: take both figures as ±5 ms. A real "
        "sound card would add its own output latency to both.",
        f"Sound after SIGSTOP: {args.stops} stop(s) of {STOP_S} s at random points after the measured cycles, "
        "sent to the process group (for the shell loop: the shell and its current play or sleep); the time "
        "from the stop to the end of the last sound before the silence.",
        f"Every core busy: a separate kelvoran run of {args.cycles} cycle(s) beside {os.cpu_count()} bounded "
        f"busy loops; extra gaps are silences longer than {EXTRA_GAP_MS:.0f} ms between sounds.",
    ]
    if args.only != "kelvoran":
        notes.append(f"Shell loop: `play -q -n synth 0.05 square F; sleep 0.02` per tone in bash (sox's default "
                     f"driver, pulseaudio), {args.baseline_tones} tones, not whole cycles.")
    notes += [
        f"kelvoran: {args.kelvoran} ({args.describe}); {os.cpu_count()} CPUs; {time.strftime('%Y-%m-%d %H:%M')}.",
    ]
    return notes


def main():
    ap = argparse.ArgumentParser(prog="bench/run")
    ap.add_argument("--cycles", type=int, default=10)
    ap.add_argument("--baseline-tones", type=int, default=36)
    ap.add_argument("--only", choices=["kelvoran", "loop"])
    ap.add_argument("--kelvoran", required=True)
    ap.add_argument("--tone-scan", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--print", choices=["md", "csv", "line"], default="md", dest="format")
    ap.add_argument("--describe", default="")
    args = ap.parse_args()
    if args.cycles < 1 or args.baseline_tones < 2:
        ap.error("--cycles needs 1 or more, --baseline-tones 2 or more")
    args.stops = min(5, args.cycles)
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGINT, signal.default_int_handler)
    rng = random.Random()
    rows = []
    try:
        if args.only != "loop":
            k = run_kelvoran(args, rng)
            run_load(args, k)
            rows.append(k)
        if args.only != "kelvoran":
            rows.append(run_loop(args, rng))
    finally:
        end_all()
    notes = notes_for(rows, args)
    md = table(rows, args, notes)
    if rows[0]["name"] == "kelvoran" and spectrogram(rows[0], out):
        md += "\n![one cycle of kelvoran](spectrogram.png)\n"
    (out / "latest.md").write_text(md)
    (out / "latest.csv").write_text(csv(rows))
    if args.format == "md":
        print(md, end="")
    elif args.format == "csv":
        print(csv(rows), end="")
    else:
        print("\n".join(line(r) for r in rows))
    say(f"written to {out}/latest.md, latest.csv" + (", spectrogram.png" if args.only != "loop" else ""))


if __name__ == "__main__":
    main()
