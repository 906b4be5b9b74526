# SPDX-License-Identifier: MIT
# PipeWire's graph periods other than the 1024 frames the program asks
# for: 256 (5.3 ms), as a client asking for low latency sets it beside the
# program; 2048, as a graph whose clients ask for none runs.
[ "$SOUND_SERVER" = pipewire ] || { echo "FAIL: quantum needs SOUND_SERVER=pipewire" >&2; exit 1; }
for frames in 256 2048; do
    server_quantum $frames || exit 1
    check "whole tones at the exact pace, graph period $frames frames" play 5.6 --cycles 2 -- \
        sh -c 'exec "$0" >/dev/null' "$kelvoran"
    echo "graph period $frames frames: $(tone_figures "$work/rec.raw")"
done
server_quantum 0
