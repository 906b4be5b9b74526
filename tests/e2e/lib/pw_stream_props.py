# SPDX-License-Identifier: MIT
# The properties of every audio output stream in pw-dump's output on stdin,
# as KEY=VALUE lines: how stream_identity.sh reads the program's native node.
#
#   pw-dump | python3 pw_stream_props.py
import json
import sys

for o in json.load(sys.stdin):
    p = o.get("info", {}).get("props", {})
    if p.get("media.class") == "Stream/Output/Audio":
        print("\n".join(f"{k}={v}" for k, v in p.items()))
