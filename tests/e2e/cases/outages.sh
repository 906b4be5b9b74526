# SPDX-License-Identifier: MIT
# Three outages of the server in a row, short to long.
# Three outages in a row, short to long, none a whole number of seconds.
spawn sh -c 'exec "$0" >/dev/null 2>"$1"' "$kelvoran" "$work/err"
pid=${started_pids[-1]}
sleep 2
for outage_s in 0.3 2.5 6.2; do
    server_stop
    sleep $outage_s
    server_back || exit 1
    sleep 1.5
    record_stop
    back_ms=$(sound_back_ms "$up" "$recording" "$work/rec.raw")
    echo "after $outage_s s away: sound $back_ms ms after the server started"
    check "after $outage_s s away: sound back within 1.5 s" [ "$back_ms" -le 1500 ]
done
check "keeps running through the outages" kill -0 $pid
cat "$work/err"
check "one line when lost, one when back, for each outage" [ "$(said "$work/err")" = "lost back lost back lost back" ]
