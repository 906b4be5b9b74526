# SPDX-License-Identifier: MIT
# A row of the benchmark: one player on one server, as measure.py finds it and
# report.py writes it; a run is a server's rows, kept as JSON between the two.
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
class Row:
    id: str
    name: str
    server: str = ""
    # The cost, in a run of its own with no recording.
    cpu_ms_per_cycle: float | None = None
    threads_cpu: dict[str, float] | None = None  # ms per cycle by process/thread name; players only
    first_cpu_ms: float | None = None
    wakeups_per_s: float | None = None
    window_s: float | None = None
    server_ns_per_s: float | None = None
    cycle_window_s: float | None = None  # what one cycle's worth of the window is, in s
    server_ms_per_cycle: float | None = None  # over the server alone
    sink_latency_alone: str | None = None
    rss_mib: float | None = None
    loop_status: int | None = None
    # Recorded: tone_scan's pace over the measured stretch, None when too few tones were heard.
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
    cycle_starts_ms: list[float] = field(default_factory=list)
    raw: str | None = None
    clock: Clock | None = None
    stderr: str | None = None
    load: Load | None = None


@dataclass
class Run:
    server: str
    server_version: str
    idle_server_ms_per_cycle: list[float]  # before and after the rows
    cycles: int
    stops: int
    baseline_tones: int
    rows: list[Row]


def save_run(path, run):
    Path(path).write_text(json.dumps(asdict(run)))


def row_of(d):
    clock, busy = d.pop("clock"), d.pop("load")
    return Row(**d, clock=None if clock is None else Clock(**clock), load=None if busy is None else Load(**busy))


def load_run(path):
    d = json.loads(Path(path).read_text())
    return Run(**{**d, "rows": [row_of(r) for r in d["rows"]]})
