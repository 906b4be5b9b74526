# SPDX-License-Identifier: MIT
# A row of the benchmark: one player on one configuration (a server, at a
# graph period, or no device), as measure.py finds it and report.py writes
# it; a run is a configuration's rows, kept as JSON between the two.
# A figure left None was not measured for that row, or could not be.
import json
from dataclasses import asdict, dataclass, field
from pathlib import Path


@dataclass
class Clock:
    """How the recording's sample clock stood against CLOCK_MONOTONIC."""
    drift_ppm: float
    read_ms: float
    lag_median_ms: float
    lag_p99_ms: float


@dataclass
class Load:
    """kelvoran again, beside a busy loop on every core; tone_scan's figures, None when it gave none."""
    cycle_ratio: float | None = None
    gaps: float | None = None
    dropouts: float | None = None


@dataclass
class Sample:
    """One window of a player's cost in one round, with no recording."""
    round: int  # -1: a run of its own, outside the rounds (the shell loop)
    position: int  # its place in the round's order, from 0
    cpu_ms_per_cycle: float
    wakeups_per_s: float
    window_s: float
    server_ns_per_s: float
    threads_cpu: dict[str, float] = field(default_factory=dict)  # ms per cycle by process/thread name
    rss_mib: float | None = None  # VmHWM at the window's end
    rate_hz: float | None = None  # the floor's: the rate it was asked to wake at
    pulse_shm: bool | None = None  # a PulseAudio client: whether it mapped the server's shared memory


@dataclass
class Row:
    id: str
    name: str
    server: str = ""
    samples: list[Sample] = field(default_factory=list)
    loop_status: int | None = None
    # Recorded, in a pass of its own after the rounds: tone_scan's pace over the measured
    # stretch, None when too few tones were heard.
    recorded: bool = False
    spawn_ms: float | None = None
    sink_latency: str | None = None
    tones: float | None = None
    cycle_s: float | None = None
    cycle_ratio: float | None = None
    onset_median_ms: float | None = None
    onset_p99_ms: float | None = None
    onset_max_ms: float | None = None
    pattern: str | None = None
    level_min_db: float | None = None
    level_median_db: float | None = None
    level_max_db: float | None = None
    start_ms: float | None = None
    leads_ms: list[float | None] = field(default_factory=list)  # None: no silence after that stop
    lead_median_ms: float | None = None  # only when every stop had a silence after it
    lead_max_ms: float | None = None
    rss_mib: float | None = None  # VmHWM at the end of the recorded pass
    cycle_starts_ms: list[float] = field(default_factory=list)
    raw: str | None = None
    clock: Clock | None = None
    stderr: str | None = None
    load: Load | None = None


@dataclass
class Run:
    config: str  # pulseaudio, pipewire, pipewire-256 ..., nodev
    title: str
    server: str  # pulseaudio, pipewire or nodev
    server_version: str
    quantum_frames: int  # the forced graph period, 0 where none is
    rounds: int
    window_cycles: int
    orders: list[list[str]]  # each round's order of row ids ("idle": the server with only the keeper)
    idle_server_ns_per_s: list[float]  # each round's; empty with no server
    parec_latency: str
    cycles: int
    stops: int
    baseline_tones: int
    rows: list[Row]


def save_run(path, run):
    Path(path).write_text(json.dumps(asdict(run)))


def row_of(d):
    clock, busy, samples = d.pop("clock"), d.pop("load"), d.pop("samples")
    return Row(**d, samples=[Sample(**s) for s in samples], clock=None if clock is None else Clock(**clock),
               load=None if busy is None else Load(**busy))


def load_run(path):
    d = json.loads(Path(path).read_text())
    return Run(**{**d, "rows": [row_of(r) for r in d["rows"]]})
