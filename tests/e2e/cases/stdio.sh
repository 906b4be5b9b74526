# SPDX-License-Identifier: MIT
# Started with stdin, stdout and stderr closed, across a restart of the server.
# Started with stdin, stdout and stderr closed; a restart of the server
# gives it something to say on stderr.
spawn sh -c 'exec "$0" <&- >&- 2>&-' "$kelvoran"
pid=${started_pids[-1]}
sleep 1.5
fds=$(std_fds $pid)
echo "at start: $fds"
check "fds 0-2 on /dev/null at start" [ "$fds" = "0:/dev/null 1:/dev/null 2:/dev/null" ]
server_stop
sleep 0.5
server_start || exit 1
keeper_start
record_start "$work/rec.raw" || exit 1
watch_start $pid "$record_pid"
sleep 5.6
fds=$(std_fds $pid)
check "keeps running with stdio closed" kill -0 $pid
end_pid $pid
watch_end
sleep 0.2
record_stop
echo "after a restart of the server: $fds"
check "fds 0-2 on /dev/null after the server's restart" [ "$fds" = "0:/dev/null 1:/dev/null 2:/dev/null" ]
check "plays the pattern with stdio closed, across the restart" scan_watched --cycles 1 "$work/rec.raw"
