# SPDX-License-Identifier: MIT
# Plays kelvoran, pacat and a shell loop of the same tones into the private
# sound server that bench/run started, records its monitor and measures pace,
# cost and honesty; tone_scan analyses the recordings. Started by bench/run
# once a server (`measure`), then once to write the tables (`report`); see
# there for the options.
import argparse
import json
import os
import random
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

HARNESS = Path(__file__).resolve().parent.parent / "harness"  # shared with the end-to-end tests
sys.path.insert(0, str(HARNESS))
import tone_list  # noqa: E402

RATE = 48000
CYCLE_S = 2.520
CYCLE_HZ = [100, 126, 150, 200, 252, 300, 400, 504, 599, 800, 1008, 1199, 1600, 2016, 2397, 3200, 4032, 4795,
            6400, 5382, 4271, 3200, 2691, 2136, 1600, 1345, 1068, 800, 673, 534, 400, 336, 267, 200, 168, 133]
STOP_S = 0.6
MIN_SILENCE_MS = 570.0  # of each stop, heard as silence
PACAT_LATENCY_MS = 30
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
        self.reader = spawn([sys.executable, str(HARNESS / "stamp.py"), str(self.raw),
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
        self.pieces = self.list_pieces()

    def clock(self):
        # Sample n was rendered no later than its read returned. The reads that
        # came soonest give the line: time(n) = base + n / RATE. The reads of
        # the first 0.2 s are left out: pipewire-pulse hands a new recording
        # its first fragment at once, before it has been rendered, which would
        # set the line ~25 ms early. Nothing plays that soon.
        rows = [tuple(map(int, line.split())) for line in self.stamps.read_text().splitlines()]
        pairs = [(t / 1e9 - (b // 2) / RATE, t / 1e9) for t, b in rows]
        settled = [p for p in pairs if p[1] >= pairs[0][1] + 0.2] or pairs
        lags = [p[0] for p in settled]
        self.base = min(lags)
        self.lag_ms = [(x - self.base) * 1000 for x in lags]
        self.read_ms = [(b[1] - a[1]) * 1000 for a, b in zip(settled, settled[1:])]
        # The same line from the first and last fifth: how far the sink's clock
        # strays from CLOCK_MONOTONIC.
        k = max(1, len(settled) // 5)
        span = settled[-1][1] - settled[0][1]
        self.drift_ppm = (min(lags[-k:]) - min(lags[:k])) / span * 1e6 if span > 0 else 0.0

    def at(self, ms):
        return self.base + ms / 1000.0

    def sample_ms(self, t):
        return (t - self.base) * 1000.0

    def scan(self, *options):
        """tone_scan on the recording: its exit status, stdout and its last word on stderr."""
        p = subprocess.run([self.tone_scan, *options, str(self.raw)], capture_output=True, text=True)
        said = p.stderr.strip().splitlines()
        return p.returncode, p.stdout, said[-1] if said else ""

    def list_pieces(self):
        """Every piece of sound tone_scan found: onset, length, end in ms of the recording, its RMS in dBFS."""
        return [{"on": p.onset_ms, "len": p.length_ms, "end": p.end_ms, "hz": p.hz, "rms_db": p.rms_db}
                for p in tone_list.pieces(self.tone_scan, self.raw)]

    def pace(self, t1):
        """tone_scan's pace figures and onsets of the tones that began before t1, from the first cycle start.
        No stop comes before t1: every silence counts in the pace, none is a stall."""
        _, out, _ = self.scan("--pace", "--onsets", "--cycles", "0", "--stall-ms", "1e9",
                              "--to-ms", f"{self.sample_ms(t1):.3f}")
        figures, onsets = {}, []
        for line in out.splitlines():
            if line.startswith("pace "):
                figures = {k: float(v) for k, v in (w.split("=") for w in line.split()[1:])}
            elif line.startswith("onset\t"):
                f = line.split("\t")
                onsets.append({"on": float(f[2].split()[0]), "position": int(f[5])})
        return figures, onsets

    def verdict(self, cycles, gaps):
        """"exact", or the check of tone_scan that failed on the whole recording."""
        status, _, said = self.scan("--cycles", str(cycles), "--gaps", str(gaps), "--min-gap-ms", str(MIN_SILENCE_MS))
        if status == 0:
            return "exact"
        return said.removeprefix("tone_scan: ").split(" (")[0] or f"tone_scan status {status}"


def leads(rec, stops):
    """Sound heard after each SIGSTOP: the end of the last sound before the long silence."""
    found = []
    for t_stop in stops:
        s = rec.sample_ms(t_stop)
        last = None
        for a, b in zip(rec.pieces, rec.pieces[1:]):
            if b["on"] - a["end"] > 300 and s - 100 <= a["end"] <= s + 300:
                last = a
                break
        if last is None:  # no silence where the stop was: it went on sounding
            found.append(None)
        else:
            found.append((rec.at(last["end"]) - t_stop) * 1000)
    return found


def tasks_of(pids):
    for pid in pids:
        try:
            yield from Path(f"/proc/{pid}/task").iterdir()
        except (FileNotFoundError, ProcessLookupError):
            continue


def task_cpu_ns(pids):
    """Each thread's time on a CPU (user and system) to the nanosecond, by process and thread name."""
    by_name = {}
    for task in tasks_of(pids):
        try:
            ns = int((task / "schedstat").read_text().split()[0])
            name = (task.parent.parent / "comm").read_text().strip() + "/" + (task / "comm").read_text().strip()
        except (FileNotFoundError, ProcessLookupError):
            continue
        by_name[name] = by_name.get(name, 0) + ns
    return by_name


def switches(pids):
    """Context switches of every thread so far, voluntary and not: the wake-ups."""
    n = 0
    for task in tasks_of(pids):
        try:
            for line in (task / "status").read_text().splitlines():
                if "ctxt_switches:" in line:
                    n += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            continue
    return n


class Meter:
    """CPU and wake-ups of a player's threads and of the sound server's processes over one window."""

    def __init__(self, pids, server_pids):
        self.pids, self.server_pids = pids, server_pids
        self.t, self.cpu, self.server, self.wakes = mono(), task_cpu_ns(pids), task_cpu_ns(server_pids), switches(pids)

    def to(self, later, per_s):
        seconds = later.t - self.t
        threads = {n: (ns - self.cpu.get(n, 0)) / 1e6 / seconds * per_s for n, ns in later.cpu.items()}
        server_ns = sum(later.server.values()) - sum(self.server.values())
        return {"threads_cpu": threads, "cpu_ms_per_cycle": sum(threads.values()),
                "server_ns_per_s": server_ns / seconds, "cycle_window_s": per_s,
                "wakeups_per_s": (later.wakes - self.wakes) / seconds, "window_s": seconds}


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
        alive(p, "the player")
        t = mono()
        os.killpg(p.pid, signal.SIGSTOP)
        stops.append(t)
        time.sleep(STOP_S)
        os.killpg(p.pid, signal.SIGCONT)
    return stops


def recorded_figures(r, rec, t0, t_clean, stops, cycles):
    """Pace, pattern, start and lead, the same way for every row."""
    figures, onsets = rec.pace(t_clean)
    r["tones"] = figures.get("tones")
    # No interval when fewer than two tones were heard.
    paced = figures.get("intervals", 0) > 0
    for key, figure in (("cycle_s", "cycle_s"), ("cycle_ratio", "cycle_ratio"), ("onset_median_ms",
                        "onset_dev_median_ms"), ("onset_p99_ms", "onset_dev_p99_ms"), ("onset_max_ms",
                        "onset_dev_max_ms")):
        r[key] = figures.get(figure) if paced else None
    r["pattern"] = rec.verdict(cycles, len(stops))
    # The level of the tones the pace is taken over: no stop cuts any of them.
    measured = {t["on"] for t in onsets}
    levels = [p["rms_db"] for p in rec.pieces if p["on"] in measured]
    if levels:
        r["level_min_db"], r["level_median_db"], r["level_max_db"] = \
            min(levels), statistics.median(levels), max(levels)
    heard = [t for t in rec.pieces if t["on"] >= rec.sample_ms(t0)]
    if heard:
        r["start_ms"] = (rec.at(heard[0]["on"]) - t0) * 1000
    found = leads(rec, stops)
    r["leads_ms"] = found
    heard_after = [max(0.0, x) for x in found if x is not None]
    if heard_after and len(heard_after) == len(found):
        r["lead_median_ms"] = statistics.median(heard_after)
        r["lead_max_ms"] = max(heard_after)
    r["cycle_starts_ms"] = [t["on"] for t in onsets if t["position"] == 0]
    r["raw"] = str(rec.raw)
    r["clock"] = {"drift_ppm": rec.drift_ppm, "read_ms": statistics.median(rec.read_ms),
                  "lag_median_ms": pct(rec.lag_ms, 0.5), "lag_p99_ms": pct(rec.lag_ms, 0.99)}


def idle_server(args):
    """The server's CPU a second with only the keeper playing, over as long as a row's window."""
    a = Meter([], args.server_pids)
    time.sleep(max(1, args.cycles - 1) * CYCLE_S)
    b = Meter([], args.server_pids)
    return (sum(b.server.values()) - sum(a.server.values())) / (b.t - a.t)


def cost(args, r, name, command):
    """CPU and wake-ups of a player and of the server, with no recording: a low-latency recording
    wakes the server hundreds of times a second and its cost would drown the player's."""
    p = spawn(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t0 = mono()
    # Steady state: after 1 s and one whole cycle, every tone has been made once.
    sleep_until(t0 + 1.0)
    alive(p, name)
    a = Meter([p.pid], args.server_pids)
    sleep_until(t0 + 1.0 + CYCLE_S)
    alive(p, name)
    b = Meter([p.pid], args.server_pids)
    r["first_cpu_ms"] = a.to(b, CYCLE_S)["cpu_ms_per_cycle"]
    if args.cycles > 1:
        sleep_until(t0 + 1.0 + args.cycles * CYCLE_S)
        alive(p, name)
        a, b = b, Meter([p.pid], args.server_pids)
    r.update(a.to(b, CYCLE_S))
    r["sink_latency_alone"] = sink_latency()
    end(p)


def run_player(args, rng, row_id, name, command):
    """A player of the pattern for ever (kelvoran, pacat): its cost over whole cycles after 1 s, alone;
    then, recorded, as many cycles and the stops."""
    r = {"name": name, "id": row_id}
    say(f"{name}: {args.cycles} cycles for the cost, then {args.cycles} recorded and {args.stops} stops")
    cost(args, r, name, command)
    time.sleep(0.3)
    rec = Recording(row_id, args.tone_scan)
    err = open(work / f"{row_id}.err", "w")
    t0 = mono()
    p = spawn(command, stdout=subprocess.DEVNULL, stderr=err)
    r["spawn_ms"] = (mono() - t0) * 1000
    time.sleep(0.5)
    r["sink_latency"] = sink_latency()
    t_clean = t0 + 1.0 + args.cycles * CYCLE_S
    sleep_until(t_clean)
    alive(p, name)
    stops = do_stops(p, args.stops, rng)
    time.sleep(1.0)
    alive(p, name)
    r["rss_mib"] = vm_hwm_kib(p.pid) / 1024
    end(p)
    time.sleep(0.2)
    rec.stop()
    recorded_figures(r, rec, t0, t_clean, stops, args.cycles)
    r["stderr"] = (work / f"{row_id}.err").read_text().strip()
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
    figures, _ = rec.pace(t1)
    r["load_ratio"] = figures.get("cycle_ratio") if figures.get("intervals", 0) > 0 else None
    r["load_gaps"] = figures.get("silences_over_25ms")
    r["load_dropouts"] = figures.get("dropouts")


def run_loop(args, rng):
    freqs = [CYCLE_HZ[i % 36] for i in range(args.baseline_tones)]
    body = f"for f in {' '.join(map(str, freqs))}; do play -q -n synth 0.05 square $f; sleep 0.02; done"
    r = {"name": f"shell loop ({args.baseline_tones} tones)", "id": "shell_loop"}
    say(f"shell loop: {args.baseline_tones} tones for the cost, then recorded, then {args.stops} stops")
    per_36 = 36 / args.baseline_tones

    # The cost, with no recording: wait4 on the loop's shell gives the CPU and peak RSS of
    # it and of every play and sleep it waited for.
    server0, t0 = task_cpu_ns(args.server_pids), mono()
    p = spawn(["bash", "-c", body], stdout=subprocess.DEVNULL, stderr=open(work / "loop.err", "w"))
    _, status, use = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    t1 = mono()
    r["cpu_ms_per_cycle"] = (use.ru_utime + use.ru_stime) * 1000 * per_36
    server_ns = sum(task_cpu_ns(args.server_pids).values()) - sum(server0.values())
    r["server_ns_per_s"] = server_ns / (t1 - t0)
    r["cycle_window_s"] = (t1 - t0) * per_36
    r["rss_mib"] = use.ru_maxrss / 1024
    r["loop_status"] = p.returncode
    time.sleep(0.3)

    rec = Recording("loop", args.tone_scan)
    t0 = mono()
    q = spawn(["bash", "-c", body], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    r["spawn_ms"] = (mono() - t0) * 1000
    q.wait()
    t1 = mono()
    # The stops need a loop that goes on for as long as they take.
    q = spawn(["bash", "-c", f"while :; do {body}; done"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    r["sink_latency"] = sink_latency()
    stops = do_stops(q, args.stops, rng)
    time.sleep(1.0)
    end(q)
    time.sleep(0.3)
    rec.stop()
    recorded_figures(r, rec, t0, t1 + 0.1, stops, 0)
    return r


def measure(args):
    """Every row on the server bench/run started; the rows go to a JSON file for the report."""
    args.stops = min(5, args.cycles)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGINT, signal.default_int_handler)
    rng = random.Random()
    rows = []
    try:
        idle_s = max(1, args.cycles - 1) * CYCLE_S
        say(f"{args.server}: the server alone for {idle_s:.2f} s")
        idle = [idle_server(args)]
        only = args.only.split(",") if args.only else ["kelvoran", "pacat", "loop"]
        if "kelvoran" in only:
            k = run_player(args, rng, "kelvoran", "kelvoran", [args.kelvoran])
            run_load(args, k)
            rows.append(k)
        if "pacat" in only:
            pattern = work / "pattern.raw"
            # Long enough for the measured cycles, the stops and the time around them.
            cycles = args.cycles + 3 + args.stops
            subprocess.run([args.tone_synth, "--cycles", str(cycles), "--lead-in-ms", "0", str(pattern)], check=True)
            rows.append(run_player(args, rng, "pacat", f"pacat --latency-msec={PACAT_LATENCY_MS}",
                                   ["pacat", "--playback", "--raw", "--format=s16le", f"--rate={RATE}",
                                    "--channels=1", f"--latency-msec={PACAT_LATENCY_MS}", str(pattern)]))
        if "loop" in only:
            rows.append(run_loop(args, rng))
        say(f"{args.server}: the server alone again for {idle_s:.2f} s")
        time.sleep(1.0)
        idle.append(idle_server(args))
    finally:
        end_all()
    # Idle before and after the rows, as the machine's other load comes and goes.
    idle_ns_per_s = statistics.mean(idle)
    for r in rows:
        r["server_ms_per_cycle"] = (r["server_ns_per_s"] - idle_ns_per_s) / 1e6 * r["cycle_window_s"]
    for r in rows:
        r["server"] = args.server
    run = {"server": args.server, "server_version": server_version(),
            "idle_server_ms_per_cycle": [x / 1e6 * CYCLE_S for x in idle], "cycles": args.cycles,
            "stops": args.stops, "baseline_tones": args.baseline_tones,
            "rows": rows}
    Path(args.rows_file).write_text(json.dumps(run))


def server_version():
    out = subprocess.run(["pactl", "info"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("Server Name:"):
            return line.split(":", 1)[1].strip()
    return "unknown"


def spectrogram(r, out):
    """One cycle of kelvoran from a cycle start in the steady stretch."""
    starts = r.get("cycle_starts_ms", [])[:-1]  # the last may have no whole cycle after it
    if not starts:
        return False
    start = starts[1] if len(starts) > 1 else starts[0]
    png = out / "spectrogram.png"
    subprocess.run(["sox", "-t", "raw", "-r", str(RATE), "-e", "signed", "-b", "16", "-c", "1", r["raw"],
                    "-n", "trim", f"{(start - 10) / 1000:.4f}", f"{CYCLE_S}", "rate", "16k",
                    "spectrogram", "-o", str(png), "-x", "700", "-y", "240", "-z", "80", "-m",
                    "-t", "kelvoran: one cycle, 2.52 s", "-c", "recorded from the sound server's monitor"],
                   check=True)
    return True


def fmt(v, form, unit=""):
    return "n/a" if v is None else f"{v:{form}}{unit}"


def pacat_row(rows, r):
    for q in rows:
        if q["id"] == "pacat" and q["server"] == r["server"]:
            return q
    return None


def mark(rows, r, key):
    if r["id"] != "kelvoran":
        return ""
    v = r.get(key)
    peer = (pacat_row(rows, r) or {}).get(key)
    return " met" if v is not None and TARGETS[key][1](v, peer) else " **missed**"


HEAD = ["", "cycle (ratio to 2.520 s)", "onset-to-onset − 70 ms: median / p99 / max", "pattern",
        "tone level (RMS): min / median / max",
        "CPU per cycle, all threads", "server CPU per cycle over idle", "peak RSS", "start to first sound",
        "sound after SIGSTOP: median / max", "every core busy: cycle ratio, extra gaps, dropouts"]


def table(rows):
    lines = ["| " + " | ".join(HEAD) + " |", "|" + "---|" * len(HEAD)]
    for r in rows:
        g = r.get
        load = "—" if "load_gaps" not in r else \
            f"{fmt(g('load_ratio'), '.5f')}, {fmt(g('load_gaps'), '.0f')}, {fmt(g('load_dropouts'), '.0f')}"
        m = lambda key: mark(rows, r, key)
        # Met only when the quietest and the loudest tone both are.
        level_mark = " **missed**" if "missed" in m("level_min_db") + m("level_max_db") else m("level_min_db")
        cells = [r["name"],
                 f"{fmt(g('cycle_s'), '.4f', ' s')} ({fmt(g('cycle_ratio'), '.5f')}){m('cycle_ratio')}",
                 f"{fmt(g('onset_median_ms'), '.2f')} / {fmt(g('onset_p99_ms'), '.2f')} / "
                 f"{fmt(g('onset_max_ms'), '.2f')} ms{m('onset_p99_ms')}",
                 f"{g('pattern', 'n/a')}{m('pattern')}",
                 f"{fmt(g('level_min_db'), '.1f')} / {fmt(g('level_median_db'), '.1f')} / "
                 f"{fmt(g('level_max_db'), '.1f')} dBFS{level_mark}",
                 f"{fmt(g('cpu_ms_per_cycle'), '.1f', ' ms')}{m('cpu_ms_per_cycle')}",
                 f"{fmt(g('server_ms_per_cycle'), '+.1f', ' ms')}{m('server_ms_per_cycle')}",
                 f"{fmt(g('rss_mib'), '.1f', ' MiB')}{m('rss_mib')}",
                 f"{fmt(g('start_ms'), '.0f', ' ms')}{m('start_ms')}",
                 f"{fmt(g('lead_median_ms'), '.0f')} / {fmt(g('lead_max_ms'), '.0f')} ms{m('lead_max_ms')}",
                 load]
        lines.append("| " + " | ".join(cells) + " |")
    if any(r["id"] == "kelvoran" for r in rows):
        t = {k: v[0] for k, v in TARGETS.items()}
        lines.append(f"| target for kelvoran | {t['cycle_ratio']} | {t['onset_p99_ms']} | {t['pattern']} | "
                     "each tone −28 to −22 dBFS | "
                     f"{t['cpu_ms_per_cycle']} | {t['server_ms_per_cycle']} | {t['rss_mib']} | {t['start_ms']} | "
                     f"{t['lead_max_ms']} | — |")
    return "\n".join(lines) + "\n"


CSV_KEYS = ["tones", "cycle_s", "cycle_ratio", "onset_median_ms", "onset_p99_ms", "onset_max_ms", "pattern",
            "level_min_db", "level_median_db", "level_max_db", "cpu_ms_per_cycle", "server_ms_per_cycle",
            "wakeups_per_s", "rss_mib", "start_ms", "lead_median_ms", "lead_max_ms", "load_ratio", "load_gaps",
            "load_dropouts"]


def value(v):
    return "" if v is None else v if isinstance(v, str) else round(v, 6)


def csv(rows):
    lines = ["server,row,figure,value,target,met"]
    for r in rows:
        for k in CSV_KEYS:
            if k not in r:
                continue
            target = TARGETS[k][0] if k in TARGETS and r["id"] == "kelvoran" else ""
            met = mark(rows, r, k).strip(" *") if target else ""
            lines.append(f"{r['server']},{r['id']},{k},{value(r[k])},\"{target}\",{met}")
    return "\n".join(lines) + "\n"


def line(r):
    kv = " ".join(f"{k}={value(r[k])}".replace(" ", "_") for k in CSV_KEYS if k in r)
    return f"{r['server']}/{r['id']} {kv}"


def notes_for(run, args):
    idle = " and ".join(f"{x:.1f}" for x in run["idle_server_ms_per_cycle"])
    notes = [f"Server: {run['server']} ({run['server_version']}); alone with the keeper, before and after the "
             f"rows, it took {idle} ms of CPU per 2.52 s."]
    for r in run["rows"]:
        c = r["clock"]
        leads_ms = ", ".join("none found" if x is None else f"{x:.0f}" for x in r["leads_ms"])
        extra = ""
        if "threads_cpu" in r:
            threads = ", ".join(f"{n} {ms:.1f}" for n, ms in sorted(r["threads_cpu"].items(), key=lambda x: -x[1]))
            extra = (f"; CPU per cycle by thread: {threads} ms; in the first cycle after 1 s {r['first_cpu_ms']:.1f} ms;"
                     f" {r['wakeups_per_s']:.0f} wake-ups a second")
        notes.append(f"{r['name']}: {fmt(r.get('tones'), '.0f')} tones measured; pattern over the whole recording, "
                     f"stops included: {r.get('pattern')}; sound after each stop {leads_ms} ms "
                     f"(below 0: the stop fell in a rest and nothing more came; counted as 0){extra}; "
                     f"spawning took {r['spawn_ms']:.1f} ms of the start figure; sink latency while playing "
                     f"{r.get('sink_latency_alone', 'not read')} alone, {r['sink_latency']} beside the recording; the recording's clock ran {round(c['drift_ppm']) + 0:+d} ppm against "
                     f"CLOCK_MONOTONIC, parec's reads came every {c['read_ms']:.1f} ms and lagged "
                     f"the line through the earliest ones by {c['lag_median_ms']:.1f} ms median, "
                     f"{c['lag_p99_ms']:.1f} ms p99.")
        if r.get("stderr"):
            notes.append(f"{r['name']} said on stderr: `{r['stderr'].splitlines()[0]}`")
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
    runs = [json.loads(Path(p).read_text()) for p in args.runs]
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    rows = [r for run in runs for r in run["rows"]]
    md = ""
    for run in runs:
        title = {"pulseaudio": "PulseAudio", "pipewire": "PipeWire"}.get(run["server"], run["server"])
        md += f"## {title}\n\n" + table(run["rows"]) + "\n" + "\n".join(f"- {n}" for n in notes_for(run, args))
        md += "\n\n"
    first = runs[0] if runs else {}
    md += "## How the figures are taken\n\n" + "\n".join(f"- {n}" for n in COMMON_NOTES) + "\n"
    md += (f"- {first.get('cycles')} cycles, {first.get('stops')} stops, {first.get('baseline_tones')} tones of the "
           f"shell loop; kelvoran: {args.kelvoran} ({args.describe}); {os.cpu_count()} CPUs; "
           f"{time.strftime('%Y-%m-%d %H:%M')}.\n")
    kelvoran = [r for r in rows if r["id"] == "kelvoran"]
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
    sub = ap.add_subparsers(dest="step", required=True)
    m = sub.add_parser("measure")
    m.add_argument("--cycles", type=int, default=10)
    m.add_argument("--baseline-tones", type=int, default=36)
    m.add_argument("--only", help="rows, comma-separated: kelvoran,pacat,loop")
    m.add_argument("--kelvoran", required=True)
    m.add_argument("--tone-scan", required=True)
    m.add_argument("--tone-synth", required=True)
    m.add_argument("--server", required=True)
    m.add_argument("--server-pids", type=lambda s: [int(x) for x in s.split()], required=True)
    m.add_argument("--rows-file", required=True)
    r = sub.add_parser("report")
    r.add_argument("--out", required=True)
    r.add_argument("--kelvoran", required=True)
    r.add_argument("--describe", default="")
    r.add_argument("--print", choices=["md", "csv", "line"], default="md", dest="format")
    r.add_argument("runs", nargs="+")
    args = ap.parse_args()
    if args.step == "measure":
        if args.cycles < 1 or args.baseline_tones < 2:
            ap.error("--cycles needs 1 or more, --baseline-tones 2 or more")
        if args.only and not set(args.only.split(",")) <= {"kelvoran", "pacat", "loop"}:
            ap.error("--only takes kelvoran, pacat and loop, comma-separated")
        measure(args)
    else:
        report(args)


if __name__ == "__main__":
    main()
