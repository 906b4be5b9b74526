#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# The pattern's figures and the limits a recording of it is judged by, read
# from tools/pattern.txt (which gives its format) for the Python of the tests
# and the benchmark; tone_scan and tone_synth are built with the same file.
#
#   pattern.py NAME             prints the figure's values, separated by blanks
#   pattern.py --header FILE    writes them as a C++ header (tools/CMakeLists.txt)
import re
import sys
from pathlib import Path

PATTERN_TXT = Path(__file__).resolve().parent.parent / "tools" / "pattern.txt"


def read(path=PATTERN_TXT):
    """Each figure's values, by its name: a line of a name and its values, or of more values of the figure
    above when it begins with a blank; '#' begins a comment."""
    figures, name = {}, None
    for line in Path(path).read_text().splitlines():
        words = line.split("#", 1)[0].split()
        if not words:
            continue
        if not line[0].isspace():
            name, words = words[0], words[1:]
            if not re.fullmatch(r"[a-z][a-z0-9_]*", name):
                raise ValueError(f"{path}: '{name}' is no figure's name")
            figures[name] = []
        elif name is None:
            raise ValueError(f"{path}: values before any figure's name: {line.strip()}")
        for w in words:
            try:
                figures[name].append(float(w))
            except ValueError:
                raise ValueError(f"{path}: {name}: '{w}' is not a number") from None
    for name, values in figures.items():
        if not values:
            raise ValueError(f"{path}: {name} has no value")
    return figures


def header(figures):
    """The figures as C++: each NAME a const double pattern_NAME, or an array of them for several values."""
    lines = ["// Made from tools/pattern.txt by harness/pattern.py: edit that file, not this one.", "#pragma once", ""]
    for name, values in figures.items():
        text = ", ".join(repr(v) for v in values)
        lines.append(f"const double pattern_{name} = {text};" if len(values) == 1 else
                     f"const double pattern_{name}[{len(values)}] = {{{text}}};")
    return "\n".join(lines) + "\n"


try:
    FIGURES = read()
except ValueError as e:
    sys.exit(str(e))
CYCLE_HZ = [int(hz) for hz in FIGURES["cycle_hz"]]  # whole hertz
(TONE_MS,), (REST_MS,) = FIGURES["tone_ms"], FIGURES["rest_ms"]
STEP_MS = TONE_MS + REST_MS  # from one onset to the next
CYCLE_MS = len(CYCLE_HZ) * STEP_MS
CYCLE_S = CYCLE_MS / 1000
(LENGTH_TOLERANCE_MS,), (DROPOUT_MS,), (STALL_MS,) = \
    FIGURES["length_tolerance_ms"], FIGURES["dropout_ms"], FIGURES["stall_ms"]
LEVEL_DB = tuple(FIGURES["level_db"])  # lowest, highest


def main(argv):
    if len(argv) == 3 and argv[1] == "--header":
        Path(argv[2]).write_text(header(FIGURES))
        return
    if len(argv) != 2 or argv[1] not in FIGURES:
        sys.exit(f"usage: pattern.py {'|'.join(FIGURES)}")
    print(" ".join(f"{v:g}" for v in FIGURES[argv[1]]))


if __name__ == "__main__":
    main(sys.argv)
