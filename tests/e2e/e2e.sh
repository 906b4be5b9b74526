#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# End-to-end checks of the real program making real sound into a private
# sound server, measured from the recording by tone_scan.
#
#   e2e.sh KELVORAN TONE_SCAN SCENARIO
#
# Scenarios: pattern, args, stop, stdout, nodevice, load, restart, valgrind.
# SOUND_SERVER=pipewire runs them on a private PipeWire instead of PulseAudio.
set -u
kelvoran=$1 tone_scan=$2 scenario=$3
work=$(mktemp -d /tmp/kelvoran-e2e.XXXXXX)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/sound_server.sh"
trap 'cleanup; rm -rf "$work"' EXIT

cycle_s=2.52
failed=0
check() {  # check WHAT COMMAND...: runs the check, says what failed
    if ! "${@:2}"; then
        echo "FAIL: $1" >&2
        failed=1
    fi
}

# Plays for SECONDS into a fresh recording and scans it: play SECONDS SCAN_ARGS -- COMMAND...
play() {
    local seconds=$1
    shift
    local scan_args=()
    while [ "$1" != -- ]; do scan_args+=("$1"); shift; done
    shift
    record_start "$work/rec.raw" || return 1
    "$@" &
    local pid=$!
    started_pids+=($pid)
    sleep "$seconds"
    if ! kill -0 $pid 2>/dev/null; then
        echo "the program ended by itself" >&2
        return 1
    fi
    kill $pid
    wait $pid 2>/dev/null
    sleep 0.2
    record_stop
    "$tone_scan" "${scan_args[@]}" "$work/rec.raw"
}

# CPU time of all the process's threads so far, in ns.
cpu_ns() {
    cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ ns += $1 } END { printf "%d", ns }'
}

banner_is_alone() {
    local expected
    expected=$(printf 'Audible Multitasking Indicator: KELVORAN \n')
    head -n 1 "$work/out" | grep -qx -F "${expected%$'\n'}" && [ "$(wc -l <"$work/out")" -eq 4 ] &&
        [ -z "$(tail -n 1 "$work/out")" ] && [ ! -s "$work/err" ]
}

server_start || exit 1
case $scenario in
pattern)
    check "three cycles of the pattern" play 8.4 --cycles 3 -- sh -c 'exec "$0" >"$1" 2>"$2"' "$kelvoran" "$work/out" "$work/err"
    check "stdout holds the banner alone, stderr nothing" banner_is_alone
    ;;
args)
    check "arguments change nothing" play 8.4 --cycles 3 -- sh -c 'exec "$0" --help -x 42 "" "two words" >/dev/null' \
        "$kelvoran"
    ;;
stop)
    stopped() {
        sleep 3
        kill -STOP "$1"
        sleep 0.6
        kill -CONT "$1"
    }
    record_start "$work/rec.raw" || exit 1
    spawn sh -c 'exec "$0" >/dev/null' "$kelvoran"
    pid=${started_pids[-1]}
    stopped $pid
    sleep 5.6
    kill $pid
    sleep 0.2
    record_stop
    check "silent while stopped, then on with the pattern" "$tone_scan" --cycles 3 --gaps 1 --min-gap-ms 570 "$work/rec.raw"
    ;;
stdout)
    check "plays with stdout closed" play 3.4 --cycles 1 -- sh -c 'exec "$0" >&-' "$kelvoran"
    check "plays with stdout on /dev/full" play 3.4 --cycles 1 -- sh -c 'exec "$0" >/dev/full' "$kelvoran"
    mkfifo "$work/fifo"
    exec 3<>"$work/fifo"   # the reader, closed before the program starts writing
    check "plays into a pipe whose reader has gone" play 3.4 --cycles 1 -- sh -c 'exec 3>&-; exec "$0" >"$1"' \
        "$kelvoran" "$work/fifo"
    ;;
nodevice)
    server_stop
    export PULSE_SERVER="unix:$work/no-such-server"
    # As a user with no right to the console's speaker either (root has it).
    spawn sh -c 'exec setpriv --reuid=nobody --regid=nogroup --clear-groups "$0" >"$1" 2>"$2"' \
        "$kelvoran" "$work/out" "$work/err"
    pid=${started_pids[-1]}
    sleep 1
    cpu0=$(cpu_ns $pid)
    sleep 5
    cpu1=$(cpu_ns $pid)
    check "keeps running with no device" kill -0 $pid
    # Waiting out the tones by the clock costs a few wake-ups a tone; a spin would cost all of it.
    echo "cpu with no device: $(((cpu1 - cpu0) / 5000)) us a second"
    check "next to no CPU (under 1 %)" [ $((cpu1 - cpu0)) -lt 50000000 ]
    check "one line on stderr" [ "$(wc -l <"$work/err")" -eq 1 ]
    check "the line says why" grep -q '^kelvoran: no sound device: ' "$work/err"
    cat "$work/err"
    ;;
load)
    # Every core busy with normal-priority loops that end by themselves.
    for i in $(seq "$(nproc)"); do
        spawn timeout 30 sh -c 'while :; do :; done'
    done
    check "the pace holds with every core busy" play 8.4 --cycles 3 -- sh -c 'exec "$0" >/dev/null' "$kelvoran"
    ;;
restart)
    spawn sh -c 'exec "$0" >/dev/null 2>"$1"' "$kelvoran" "$work/err"
    pid=${started_pids[-1]}
    sleep 2
    server_stop
    # Not a whole number of seconds, so the return falls between two retries.
    sleep 2.5
    check "keeps running while the server is away" kill -0 $pid
    # Counted from the moment the server is started again, so its own start-up
    # and the recording's are included: an upper bound.
    up=$(date +%s%N)
    server_start || exit 1
    keeper_start
    record_start "$work/rec.raw" || exit 1
    recording=$(date +%s%N)
    sleep 5.6
    kill $pid
    sleep 0.2
    record_stop
    check "the pattern goes on" "$tone_scan" --cycles 1 "$work/rec.raw"
    first_ms=$("$tone_scan" --list --cycles 0 "$work/rec.raw" | awk 'NR == 1 { print $2; exit }')
    back_ms=$(awk -v a="$up" -v b="$recording" -v f="${first_ms:-99999}" 'BEGIN { printf "%d", (b - a) / 1e6 + f }')
    echo "sound back $back_ms ms after the server"
    check "sound back within 1.5 s" [ "$back_ms" -le 1500 ]
    cat "$work/err"
    check "one line when lost, one when back" [ "$(wc -l <"$work/err")" -eq 2 ]
    check "the lines say so" grep -q '^kelvoran: sound device lost: ' "$work/err"
    check "the lines say so" grep -q '^kelvoran: sound device back' "$work/err"
    ;;
valgrind)
    spawn valgrind --log-file="$work/valgrind.log" "$kelvoran"
    pid=${started_pids[-1]}
    sleep 6
    check "runs under valgrind" kill -0 $pid
    kill -TERM $pid
    wait $pid 2>/dev/null
    check "no memory errors" grep -q 'ERROR SUMMARY: 0 errors' "$work/valgrind.log"
    grep 'ERROR SUMMARY' "$work/valgrind.log"
    ;;
*)
    echo "unknown scenario $scenario" >&2
    exit 2
    ;;
esac
exit $failed
