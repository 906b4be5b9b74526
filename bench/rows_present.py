# SPDX-License-Identifier: MIT
# The smoke test's check of bench/run's latest.md: every configuration's
# section is there with every row, in its cost table and, for the players
# recorded, in its pace table too.
#
#   python3 bench/rows_present.py LATEST_MD
import sys
from pathlib import Path

PACAT, PW_PLAY, FLOOR, LOOP = "pacat --latency-msec=30", "pw-play --latency=30ms", "floor (", "shell loop ("
# section title: {row name's start: lines of a table it must begin}
SECTIONS = {"PulseAudio": {"kelvoran": 2, PACAT: 2, FLOOR: 1, LOOP: 2},
            "PipeWire, the graph period the clients ask for": {"kelvoran": 2, PACAT: 2, PW_PLAY: 2, FLOOR: 1, LOOP: 2},
            "No device": {"kelvoran": 1, FLOOR: 1}}
for frames in (256, 1024, 2048):
    # Only kelvoran is recorded there.
    SECTIONS[f"PipeWire, graph period forced to {frames} frames"] = {"kelvoran": 2, PACAT: 1, PW_PLAY: 1, FLOOR: 1}


def main():
    text = Path(sys.argv[1]).read_text()
    sections = {}
    for part in text.split("\n## ")[0:]:
        title, _, body = part.removeprefix("## ").partition("\n")
        sections[title.strip()] = body
    wrong = []
    for title, rows in SECTIONS.items():
        if title not in sections:
            wrong.append(f"no section '{title}'")
            continue
        lines = sections[title].splitlines()
        for name, want in rows.items():
            found = sum(1 for line in lines if line.startswith(f"| {name}"))
            if found < want:
                wrong.append(f"{title}: '{name}' in {found} tables, not {want}")
    for w in wrong:
        print("bench_smoke:", w, file=sys.stderr)
    sys.exit(1 if wrong else 0)


if __name__ == "__main__":
    main()
