# SPDX-License-Identifier: MIT
# The server goes away and comes back: the program keeps running, says so
# once each way, and is heard again soon after.
spawn sh -c 'exec "$0" >/dev/null 2>"$1"' "$kelvoran" "$work/err"
pid=${started_pids[-1]}
sleep 2
server_stop
# Not a whole number of seconds, so the return falls between two retries.
sleep 2.5
check "keeps running while the server is away" kill -0 $pid
# Counted from the moment the server is started again, so its own start-up
# and the recording's are included: an upper bound.
server_back || exit 1
watch_start $pid "$record_pid"
sleep 5.6
kill $pid
watch_end
sleep 0.2
record_stop
check "the pattern goes on" scan_watched --cycles 1 "$work/rec.raw"
back_ms=$(sound_back_ms "$up" "$recording" "$work/rec.raw")
echo "sound back $back_ms ms after the server"
check "sound back within 1.5 s" [ "$back_ms" -le 1500 ]
cat "$work/err"
check "one line when lost, one when back" [ "$(wc -l <"$work/err")" -eq 2 ]
check "the lines say so" grep -q '^kelvoran: sound device lost: ' "$work/err"
check "the lines say so" grep -q '^kelvoran: sound device back' "$work/err"
