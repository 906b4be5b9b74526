# SPDX-License-Identifier: MIT
# PipeWire's large graph periods.
# Graph periods of 1024 frames (PipeWire's minimum in a virtual machine) and 2048.
[ "$SOUND_SERVER" = pipewire ] || { echo "FAIL: quantum needs SOUND_SERVER=pipewire" >&2; exit 1; }
for frames in 1024 2048; do
    server_quantum $frames || exit 1
    check "whole tones at the exact pace, graph period $frames frames" play 5.6 --cycles 2 -- \
        sh -c 'exec "$0" >/dev/null' "$kelvoran"
    echo "graph period $frames frames: $(tone_figures "$work/rec.raw")"
done
server_quantum 0
