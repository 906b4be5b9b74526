# SPDX-License-Identifier: MIT
# Plays kelvoran, its peers (pacat; pw-play on PipeWire), a floor that only
# sleeps at kelvoran's wake-up rate and a shell loop of the same tones into
# the private sound server that bench/run started (or into no device at all).
# Their cost is measured in rounds, every player in every round in an order
# rotated from round to round, beside the server's idle cost in the same
# round, with no recording; then each player is recorded once from the
# sink's monitor for pace and honesty, which tone_scan analyses. Started by
# bench/run once a configuration, which then has report.py write the tables
# from the rows this leaves in a JSON file; see there for the options.
import argparse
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
from pattern import CYCLE_HZ, CYCLE_S, REST_MS, TONE_MS  # noqa: E402
from rows import Clock, Load, Row, Run, Sample, save_run  # noqa: E402

RATE = 48000
STOP_S = 0.6
LEAD_MAX_MS = 40.0  # sound heard after a stop, at most: the 30 ms lead, the sink's latency, 5 ms spare
PACAT_LATENCY_MS = 30
PW_PLAY_LATENCY = "30ms"

started = []  # every process group started here, ended in the end
work = Path(os.environ.get("BENCH_WORK", "/tmp"))
# The Windows build runs under Wine through the build's own runner, in a prefix of the benchmark's own.
WINE_RUN = str(Path(__file__).resolve().parent.parent / "cmake" / "wine-run")
wine_prefix = work / "wineprefix"


def min_silence_ms(args):
    """The least silence each stop must leave: the stop, less what may still be heard after it, and on
    PipeWire less a graph period, in whole periods of which the graph plays and stops (at 2048 frames a
    stop of 600 ms left 554.7 ms, 13 periods, for pw-play and kelvoran alike)."""
    period_ms = (args.quantum or 1024) * 1000.0 / RATE if args.server == "pipewire" else 0.0
    return STOP_S * 1000 - LEAD_MAX_MS - period_ms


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


def parec_latency_args():
    """What the harness's recorders ask of parec on this server (harness/record.sh says why): on PipeWire
    a recorder asking for little latency sets a small graph period for every client, the player's too."""
    out = subprocess.run(["bash", "-c", '. "$0" && record_latency_args parec', str(HARNESS / "record.sh")],
                         capture_output=True, text=True, check=True).stdout
    return out.split()


class Recording:
    """parec, at the latency the harness's recorders ask for, into stamp.py, which logs when the bytes
    arrive."""

    def __init__(self, name, tone_scan):
        self.raw = work / f"{name}.raw"
        self.stamps = work / f"{name}.stamps"
        self.tone_scan = tone_scan
        self.parec = spawn(["parec", "-d", "out.monitor", "--format=s16le", f"--rate={RATE}", "--channels=1",
                            *parec_latency_args()], stdout=subprocess.PIPE, stderr=open(work / f"{name}.parec.log", "w"))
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
        self.pieces = tone_list.pieces(self.tone_scan, self.raw)  # every piece of sound tone_scan found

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

    def verdict(self, cycles, gaps, min_gap_ms):
        """"exact", or the check of tone_scan that failed on the whole recording."""
        status, _, said = self.scan("--cycles", str(cycles), "--gaps", str(gaps), "--min-gap-ms", f"{min_gap_ms:.1f}")
        if status == 0:
            return "exact"
        return said.removeprefix("tone_scan: ").split(" (")[0] or f"tone_scan status {status}"


def leads(rec, stops, silence_ms, until_ms):
    """Sound heard after each SIGSTOP, ms: the end of the last sound before the stop's silence (the first
    of over SILENCE_MS to begin from 100 ms before the stop to UNTIL_MS after it)."""
    found = []
    for t_stop in stops:
        s = rec.sample_ms(t_stop)
        last = None
        for a, b in zip(rec.pieces, rec.pieces[1:]):
            if b.onset_ms - a.end_ms > silence_ms and s - 100 <= a.end_ms <= s + until_ms:
                last = a
                break
        if last is None:  # no silence where the stop was: it went on sounding
            found.append(None)
        else:
            found.append((rec.at(last.end_ms) - t_stop) * 1000)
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


def recorded_figures(args, r, rec, t0, t_clean, stops, cycles):
    """Pace, pattern, start and lead, the same way for every row."""
    figures, onsets = rec.pace(t_clean)
    r.tones = figures.get("tones")
    # No interval when fewer than two tones were heard.
    if figures.get("intervals", 0) > 0:
        r.cycle_s, r.cycle_ratio = figures.get("cycle_s"), figures.get("cycle_ratio")
        r.onset_median_ms, r.onset_p99_ms, r.onset_max_ms = \
            figures.get("onset_dev_median_ms"), figures.get("onset_dev_p99_ms"), figures.get("onset_dev_max_ms")
    r.pattern = rec.verdict(cycles, len(stops), min_silence_ms(args))
    # The level of the tones the pace is taken over: no stop cuts any of them.
    measured = {t["on"] for t in onsets}
    levels = [p.rms_db for p in rec.pieces if p.onset_ms in measured]
    if levels:
        r.level_min_db, r.level_median_db, r.level_max_db = \
            min(levels), statistics.median(levels), max(levels)
    heard = [t for t in rec.pieces if t.onset_ms >= rec.sample_ms(t0)]
    if heard:
        r.start_ms = (rec.at(heard[0].onset_ms) - t0) * 1000
    found = leads(rec, stops, 300, 300)
    r.leads_ms = found
    heard_after = [max(0.0, x) for x in found if x is not None]
    if heard_after and len(heard_after) == len(found):
        r.lead_median_ms = statistics.median(heard_after)
        r.lead_max_ms = max(heard_after)
    r.cycle_starts_ms = [t["on"] for t in onsets if t["position"] == 0]
    r.raw = str(rec.raw)
    r.clock = Clock(drift_ppm=rec.drift_ppm, read_ms=statistics.median(rec.read_ms),
                    lag_median_ms=pct(rec.lag_ms, 0.5), lag_p99_ms=pct(rec.lag_ms, 0.99))


def pulse_shm(pid):
    """Whether a PulseAudio client mapped the server's shared memory (memfd, or a /dev/shm segment)."""
    try:
        maps = Path(f"/proc/{pid}/maps").read_text()
    except OSError:
        return None
    return "memfd:pulseaudio" in maps or "/dev/shm/pulse-shm" in maps


def wineserver_pids():
    """The wineserver of the benchmark's prefix (kept running by start_wine)."""
    found = []
    for d in Path("/proc").iterdir():
        try:
            if d.name.isdigit() and (d / "comm").read_text().strip().startswith("wineserver") and \
                    f"WINEPREFIX={wine_prefix}".encode() in (d / "environ").read_bytes().split(b"\0"):
                found.append(int(d.name))
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            continue
    return found


def start_wine():
    """The prefix made, and its wineserver kept running between the windows, as on a desktop."""
    subprocess.run([WINE_RUN, str(wine_prefix), "cmd", "/c", "exit", "0"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env = {**os.environ, "WINEPREFIX": str(wine_prefix)}
    subprocess.run(["wineserver", "-w"], env=env, check=True)
    subprocess.run(["wineserver", "-p"], env=env, check=True)


def stop_wine():
    subprocess.run(["wineserver", "-k"], env={**os.environ, "WINEPREFIX": str(wine_prefix)},
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def window(args, rnd, position, row_id, command):
    """A player's cost over whole cycles once it has settled, with no recording: a recording wakes the
    server and its recorder every period, and that cost and its noise would blur the player's."""
    p = spawn(command, stdout=subprocess.DEVNULL, stderr=open(work / f"{row_id}-{rnd}.err", "w"))
    t0 = mono()
    sleep_until(t0 + args.settle_s)
    alive(p, row_id)
    # Under Wine the program's waits and timers go through the prefix's wineserver: its cost is the row's.
    pids = [p.pid] + (wineserver_pids() if row_id == "windows" else [])
    a = Meter(pids, args.server_pids)
    sleep_until(t0 + args.settle_s + args.window_cycles * CYCLE_S)
    alive(p, row_id)
    b = Meter(pids, args.server_pids)
    rss_mib = vm_hwm_kib(p.pid) / 1024
    shm = pulse_shm(p.pid) if args.server == "pulseaudio" and row_id != "floor" else None
    end(p)
    w = a.to(b, CYCLE_S)
    return Sample(round=rnd, position=position, cpu_ms_per_cycle=w["cpu_ms_per_cycle"],
                  wakeups_per_s=w["wakeups_per_s"], window_s=w["window_s"], server_ns_per_s=w["server_ns_per_s"],
                  threads_cpu=w["threads_cpu"], rss_mib=rss_mib, pulse_shm=shm)


def idle_window(args):
    """The server's CPU a second with only the keeper playing, over as long a window as a player's."""
    a = Meter([], args.server_pids)
    time.sleep(args.window_cycles * CYCLE_S)
    b = Meter([], args.server_pids)
    return (sum(b.server.values()) - sum(a.server.values())) / (b.t - a.t)


def round_orders(args, players):
    """Each round's order: the players and the idle window rotated by one a round, so that none is
    always first or always after the same one; the floor right after kelvoran, whose wake-up rate it
    takes from the same round."""
    base = list(players) + (["idle"] if args.server_pids else [])
    orders = []
    for k in range(args.rounds):
        i = k % len(base)
        order = base[i:] + base[:i]
        if "kelvoran" in order:
            order.insert(order.index("kelvoran") + 1, "floor")
        orders.append(order)
    return orders


def run_rounds(args, players, rows):
    orders = round_orders(args, players)
    idle = []
    for rnd, order in enumerate(orders):
        say(f"{args.config}: round {rnd + 1} of {args.rounds}: {', '.join(order)}")
        rate_hz = None
        for position, row_id in enumerate(order):
            time.sleep(args.gap_s)  # the server done with the last one's stream before the next window
            if row_id == "idle":
                idle.append(idle_window(args))
                continue
            if row_id == "floor":
                s = window(args, rnd, position, row_id, [args.floor, f"{rate_hz:.3f}"])
                s.rate_hz = rate_hz
            else:
                s = window(args, rnd, position, row_id, players[row_id][1])
            if row_id == "kelvoran":
                rate_hz = s.wakeups_per_s
            rows[row_id].samples.append(s)
    return orders, idle


def record_player(args, rng, r, command):
    """The player recorded once, after the rounds: as many cycles, then the stops."""
    say(f"{args.config}: {r.name} recorded, {args.cycles} cycles and {args.stops} stops")
    time.sleep(args.gap_s)
    rec = Recording(f"{r.id}-rec", args.tone_scan)
    err = open(work / f"{r.id}-rec.err", "w")
    t0 = mono()
    p = spawn(command, stdout=subprocess.DEVNULL, stderr=err)
    r.spawn_ms = (mono() - t0) * 1000
    time.sleep(0.5)
    r.sink_latency = sink_latency()
    t_clean = t0 + 1.0 + args.cycles * CYCLE_S
    sleep_until(t_clean)
    alive(p, r.name)
    stops = do_stops(p, args.stops, rng)
    time.sleep(1.0)
    alive(p, r.name)
    r.rss_mib = vm_hwm_kib(p.pid) / 1024
    end(p)
    time.sleep(0.2)
    rec.stop()
    recorded_figures(args, r, rec, t0, t_clean, stops, args.cycles)
    r.recorded = True
    r.stderr = (work / f"{r.id}-rec.err").read_text().strip()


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
    r.load = Load(cycle_ratio=figures.get("cycle_ratio") if figures.get("intervals", 0) > 0 else None,
                  gaps=figures.get("silences_over_25ms"), dropouts=figures.get("dropouts"))


def run_loop(args, rng):
    freqs = [CYCLE_HZ[i % len(CYCLE_HZ)] for i in range(args.baseline_tones)]
    body = (f"for f in {' '.join(map(str, freqs))}; do play -q -n synth {TONE_MS / 1000:g} square $f; "
            f"sleep {REST_MS / 1000:g}; done")
    r = Row(id="shell_loop", name=f"shell loop ({args.baseline_tones} tones)")
    say(f"shell loop: {args.baseline_tones} tones for the cost, then recorded, then {args.stops} stops")
    per_cycle = len(CYCLE_HZ) / args.baseline_tones

    # The cost, once and outside the rounds (it is a start-up a tone, far from the others), with no
    # recording: wait4 on the loop's shell gives the CPU and peak RSS of it and of every play and
    # sleep it waited for.
    server0, t0 = task_cpu_ns(args.server_pids), mono()
    p = spawn(["bash", "-c", body], stdout=subprocess.DEVNULL, stderr=open(work / "loop.err", "w"))
    _, status, use = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    t1 = mono()
    server_ns = sum(task_cpu_ns(args.server_pids).values()) - sum(server0.values())
    r.samples.append(Sample(round=-1, position=0, cpu_ms_per_cycle=(use.ru_utime + use.ru_stime) * 1000 * per_cycle,
                            wakeups_per_s=0.0, window_s=t1 - t0, server_ns_per_s=server_ns / (t1 - t0),
                            rss_mib=use.ru_maxrss / 1024))
    r.loop_status = p.returncode
    time.sleep(0.3)

    rec = Recording("loop", args.tone_scan)
    t0 = mono()
    q = spawn(["bash", "-c", body], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    r.spawn_ms = (mono() - t0) * 1000
    q.wait()
    t1 = mono()
    # The stops need a loop that goes on for as long as they take.
    q = spawn(["bash", "-c", f"while :; do {body}; done"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    r.sink_latency = sink_latency()
    stops = do_stops(q, args.stops, rng)
    time.sleep(1.0)
    end(q)
    time.sleep(0.3)
    rec.stop()
    recorded_figures(args, r, rec, t0, t1 + 0.1, stops, 0)
    r.recorded = True
    return r


def players_of(args):
    """The players of this configuration: row id: (name, command)."""
    kelvoran = [args.kelvoran]
    if args.server == "nodev" and os.getuid() == 0:
        # Root may write the console's PC speaker and would find a device: as nodevice.sh, a user
        # with no right to it.
        kelvoran = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", args.kelvoran]
    players = {"kelvoran": ("kelvoran", kelvoran)}
    if args.before:
        # Another build of kelvoran in the same rounds, to set a change against.
        players["before"] = ("kelvoran, the build before", kelvoran[:-1] + [args.before])
    if args.windows and args.server == "pulseaudio":
        players["windows"] = ("kelvoran.exe, the Windows build, under Wine", [WINE_RUN, str(wine_prefix), args.windows])
    if args.server != "nodev":
        players["pacat"] = (f"pacat --latency-msec={PACAT_LATENCY_MS}",
                            ["pacat", "--playback", "--raw", "--format=s16le", f"--rate={RATE}", "--channels=1",
                             f"--latency-msec={PACAT_LATENCY_MS}", str(work / "pattern.raw")])
    if args.server == "pipewire":
        players["pw-play"] = (f"pw-play --latency={PW_PLAY_LATENCY}",
                              ["pw-play", f"--latency={PW_PLAY_LATENCY}", str(work / "pattern.wav")])
    only = args.only.split(",") if args.only else list(players)
    return {k: v for k, v in players.items() if k in only or k == "kelvoran"}


def pattern_files(args):
    """The pattern the peers play, long enough for a window or a recorded pass with its stops."""
    longest_s = max(args.settle_s + args.window_cycles * CYCLE_S, 1.0 + (args.cycles + args.stops) * CYCLE_S)
    cycles = int(longest_s / CYCLE_S) + 4
    raw = work / "pattern.raw"
    subprocess.run([args.tone_synth, "--cycles", str(cycles), "--lead-in-ms", "0", str(raw)], check=True)
    subprocess.run(["sox", "-t", "raw", "-r", str(RATE), "-e", "signed", "-b", "16", "-c", "1", str(raw),
                    str(work / "pattern.wav")], check=True)


def measure(args):
    """Every row of one configuration; the rows go to a JSON file for the report."""
    args.stops = min(5, args.cycles)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGINT, signal.default_int_handler)
    rng = random.Random()
    try:
        pattern_files(args)
        players = players_of(args)
        if "windows" in players:
            start_wine()
        rows = {k: Row(id=k, name=name) for k, (name, _) in players.items()}
        rows["floor"] = Row(id="floor", name="floor (sleeps at kelvoran's wake-up rate)")
        orders, idle = run_rounds(args, players, rows)
        if args.server != "nodev":
            for k, (_, command) in players.items():
                if (k in args.record.split(",")) if args.record is not None else k != "before":
                    record_player(args, rng, rows[k], command)
            if args.load:
                run_load(args, rows["kelvoran"])
            if args.loop and (not args.only or "loop" in args.only.split(",")):
                rows["shell_loop"] = run_loop(args, rng)
    finally:
        end_all()
        if args.windows:
            stop_wine()
    for r in rows.values():
        r.server = args.server
    save_run(args.rows_file, Run(config=args.config, title=args.title, server=args.server,
                                 server_version=server_version() if args.server != "nodev" else "no server",
                                 quantum_frames=args.quantum, rounds=args.rounds, window_cycles=args.window_cycles,
                                 orders=orders, idle_server_ns_per_s=idle,
                                 parec_latency=" ".join(parec_latency_args()) if args.server != "nodev" else "",
                                 cycles=args.cycles, stops=args.stops, baseline_tones=args.baseline_tones,
                                 rows=list(rows.values())))


def server_version():
    out = subprocess.run(["pactl", "info"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("Server Name:"):
            return line.split(":", 1)[1].strip()
    return "unknown"


def main():
    ap = argparse.ArgumentParser(prog="bench/run")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--window-cycles", type=int, default=8, help="cycles of each player's cost window")
    ap.add_argument("--settle-s", type=float, default=1.0 + CYCLE_S,
                    help="from a player's start to its window: every tone made once")
    ap.add_argument("--gap-s", type=float, default=1.0)
    ap.add_argument("--cycles", type=int, default=10, help="cycles of each recorded pass")
    ap.add_argument("--baseline-tones", type=int, default=len(CYCLE_HZ))
    ap.add_argument("--only", help="rows, comma-separated: kelvoran,pacat,pw-play,loop (kelvoran and the "
                    "floor always)")
    ap.add_argument("--record", help="the players recorded after the rounds, comma-separated (all of them)")
    ap.add_argument("--load", action="store_true", help="kelvoran beside a busy loop on every core")
    ap.add_argument("--loop", action="store_true", help="the shell loop row")
    ap.add_argument("--kelvoran", required=True)
    ap.add_argument("--before", help="another build of kelvoran, measured in the same rounds (not recorded)")
    ap.add_argument("--windows", help="kelvoran.exe, measured under Wine on PulseAudio in the same rounds")
    ap.add_argument("--floor", required=True)
    ap.add_argument("--tone-scan", required=True)
    ap.add_argument("--tone-synth", required=True)
    ap.add_argument("--server", required=True, choices=["pulseaudio", "pipewire", "nodev"])
    ap.add_argument("--config", required=True)
    ap.add_argument("--title", required=True)
    ap.add_argument("--quantum", type=int, default=0)
    ap.add_argument("--server-pids", type=lambda s: [int(x) for x in s.split()], default=[])
    ap.add_argument("--rows-file", required=True)
    args = ap.parse_args()
    if args.cycles < 1 or args.baseline_tones < 2 or args.rounds < 1 or args.window_cycles < 1:
        ap.error("--cycles, --rounds and --window-cycles need 1 or more, --baseline-tones 2 or more")
    if args.only and not set(args.only.split(",")) <= {"kelvoran", "before", "windows", "pacat", "pw-play", "loop"}:
        ap.error("--only takes kelvoran, pacat, pw-play and loop, comma-separated")
    measure(args)


if __name__ == "__main__":
    main()
