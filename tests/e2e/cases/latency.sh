# SPDX-License-Identifier: MIT
# A sink with latency of its own in front of the recorded one.
# A sink with 60 ms of latency of its own, as network and Bluetooth sinks
# have, in front of the recorded one; the program plays into it.
pactl load-module module-tunnel-sink server="$PULSE_SERVER" sink=out sink_name=tunnel latency_msec=60 >/dev/null ||
    exit 1
wait_until 50 pactl set-default-sink tunnel || exit 1
tunnel=$(pactl list short sinks | awk '$2 == "tunnel" { print $1 }')
record_start "$work/rec.raw" || exit 1
spawn sh -c 'exec "$0" >/dev/null' "$kelvoran"
pid=${started_pids[-1]}
watch_start $pid "$record_pid"
sleep 1
# The tunnel's own stream into `out` is there too; the program's goes into the tunnel.
check "the program plays into the 60 ms sink" eval "pactl list short sink-inputs | awk '\$2 == $tunnel' | grep -q ."
sleep 4.6
check "keeps running" kill -0 $pid
end_pid $pid
sleep 0.2
record_stop
check "whole tones and the exact pattern through a 60 ms sink" scan_watched --cycles 2 "$work/rec.raw"
tone_figures "$work/rec.raw"
