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
# Under Wine the recording ends first: Wine's driver, in the process, leaves
# what it held half played as the process ends (a rest cut short at the end
# of 1 of 6 runs of Wine 10 at a SIGTERM, of 2 of 7 of Wine 8 at a Ctrl+C).
if [ -n "${wine_exe:-}" ]; then
    record_stop
    kill $pid
else
    kill $pid
    sleep 0.2
    record_stop
fi
rec=$work/rec.raw
# Under Wine a click of under a millisecond after the stop's silence is
# Wine's driver's, which stops with the process (lib/drop_clicks.py): it is
# said, and the silence judged without it.
if [ -n "${wine_exe:-}" ]; then
    echo "Wine's clicks at the continue: $(python3 "$lib_dir/drop_clicks.py" "$rec" "$work/rec-unclicked.raw" 1 100 5)"
    rec=$work/rec-unclicked.raw
fi
check "silent while stopped, then on with the pattern" scan_watched --cycles 3 --gaps 1 --min-gap-ms 570 "$rec"
