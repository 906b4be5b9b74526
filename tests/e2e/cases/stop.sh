# SPDX-License-Identifier: MIT
# The program stopped (SIGSTOP) and continued: silence meanwhile, then the pattern.
stopped() {
    sleep 3
    kill -STOP "$1"
    sleep 0.6
    kill -CONT "$1"
}
record_start "$work/rec.raw" || exit 1
spawn sh -c 'exec "$0" >/dev/null' "$kelvoran"
pid=${started_pids[-1]}
watch_start $pid "$record_pid"
stopped $pid
sleep 5.6
kill $pid
sleep 0.2
record_stop
check "silent while stopped, then on with the pattern" scan_watched --cycles 3 --gaps 1 --min-gap-ms 570 "$work/rec.raw"
