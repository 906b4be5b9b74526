#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tone_scan against recordings made by tone_synth: the clean pattern and the
# pattern cut by stops must pass; each fault must fail, for its own reason.
#
#   tone_scan_test.sh TONE_SYNTH TONE_SCAN
set -u
synth=$1 scan=$2
work=$(mktemp -d /tmp/kelvoran-tone-scan.XXXXXX)
trap 'rm -rf "$work"' EXIT

# name | tone_synth edits | tone_scan options | exit status | text its output must hold
# Four cycles are made and three asked for: the last one has no next cycle start.
# Tones are counted over the recording: 36 starts the second cycle.
cases='
clean                              |                     |                        | 0 | cycles 3
clean pace                         |                     | --pace                 | 0 | cycle_ratio=1.000000 onset_dev_median_ms=0.000
a stop cuts a low tone early       | --cut 38 8 600      | --gaps 1 --min-gap-ms 570 --pace | 0 | tones=144 intervals=142 cycle_s=2.520000
a stop cuts a tone in the middle   | --cut 49 25 600     | --gaps 1 --min-gap-ms 570 | 0 | gaps 1
a stop cuts a high tone at its end | --cut 54 47 600     | --gaps 1 --min-gap-ms 570 | 0 | gaps 1
a stop falls in a rest             | --cut 60 50 600     | --gaps 1 --min-gap-ms 570 | 0 | gaps 1
a stop where none is expected      | --cut 49 25 600     | --pace --stall-ms 1e9  | 1 | intervals=143 cycle_s=2.671049
a stop shorter than asked          | --cut 49 25 400     | --gaps 1 --min-gap-ms 570 | 1 | silence too short at tone 49
two tones swapped                  | --swap 40 41        |                        | 1 | out of pattern at tone 40
one tone 1 Hz off                  | --hz 42 401         |                        | 1 | out of pattern at tone 42
101 Hz for 100                     | --hz 36 101         |                        | 1 | out of pattern at tone 36
127 Hz for 126                     | --hz 37 127         |                        | 1 | out of pattern at tone 37
6412 Hz for 6400                   | --hz 54 6412        |                        | 1 | out of pattern at tone 54
a naive square wave                | --naive             |                        | 1 | alias products
every rest 1 ms short              | --rest-ms 19        | --pace                 | 1 | cycle length
every rest 1 ms short: its pace    | --rest-ms 19        | --pace                 | 1 | cycle_ratio=0.985714
a 3 ms dropout in a low tone       | --dropout 37 20 3   |                        | 1 | dropout of 3.00 ms at tone 37
a 3 ms dropout in a high tone      | --dropout 54 30 3   |                        | 1 | dropout of 3.00 ms at tone 54
a 10 ms dropout splits a tone      | --dropout 40 20 10  |                        | 1 | tone length at tone 40
a split tone keeps the pace        | --dropout 40 20 10  | --pace                 | 1 | cycle_ratio=1.000000 onset_dev_median_ms=0.000
a split tone is a dropout          | --dropout 40 20 10  | --pace                 | 1 | silences_over_25ms=0 dropouts=1
'

# Without the blanks around it: trim TEXT
trim() {
    local s=${1#"${1%%[![:space:]]*}"}
    printf '%s' "${s%"${s##*[![:space:]]}"}"
}

failed=0
while IFS='|' read -r name edits options status expected; do
    name=$(trim "$name") status=$(trim "$status") expected=$(trim "$expected")
    [ -n "$name" ] || continue
    # Word splitting of the edits and options is meant: they are lists of arguments.
    # shellcheck disable=SC2086
    if ! "$synth" --cycles 4 $edits "$work/rec.raw"; then
        echo "FAIL: $name: tone_synth $edits" >&2
        failed=1
        continue
    fi
    # shellcheck disable=SC2086
    out=$("$scan" $options "$work/rec.raw" 2>&1)
    got=$?
    if [ "$got" -ne "$status" ] || ! grep -q -F -- "$expected" <<<"$out"; then
        echo "FAIL: $name: tone_scan $options: status $got, wanted $status with \"$expected\"; it said:" >&2
        echo "$out" >&2
        failed=1
    else
        echo "ok: $name: $(tail -n 1 <<<"$out")"
    fi
done <<<"$cases"
exit $failed
