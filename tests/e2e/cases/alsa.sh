# SPDX-License-Identifier: MIT
# ALSA's pulse plugin as the only way to the server, with a stop of the program.
# ALSA's default device through its pulse plugin to the test server, while
# the native outputs find no server: a machine whose sound server is
# reached through ALSA alone. The pattern, and a stop, as on the others.
record_start "$work/rec.raw" || exit 1
alsa_home "{ type pulse server \"$PULSE_SERVER\" }"
spawn sh -c 'exec "$0" >/dev/null 2>"$1"' "$kelvoran" "$work/err"
pid=${started_pids[-1]}
watch_start $pid "$record_pid"
sleep 3
check "plays through ALSA's pulse plugin" grep -q 'libasound_module_pcm_pulse' /proc/$pid/maps
kill -STOP $pid
sleep 0.6
kill -CONT $pid
sleep 5.6
end_pid $pid
sleep 0.2
record_stop
check "silent while stopped, then on with the pattern" scan_watched --cycles 3 --gaps 1 --min-gap-ms 570 "$work/rec.raw"
check "nothing on stderr" [ ! -s "$work/err" ]
cat "$work/err"
