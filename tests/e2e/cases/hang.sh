# SPDX-License-Identifier: MIT
# The server hangs (SIGSTOP) three times for 2 s and goes on, another player
# beside the program: on PulseAudio the whole server, on PipeWire the daemon
# (its clients, the session manager and the pulse server, keep running). The
# program keeps running, queues no more than its lead for the hung server,
# and after each hang the pattern comes back on the grid it kept before,
# whole, with no hole and no stray piece (hang.py).
hang_s=2
case $SOUND_SERVER in
pulseaudio)
    command -v ss >/dev/null || { echo "FAIL: ss (iproute2) is needed to read the server's socket queue" >&2; exit 1; }
    hung=$(server_pids)
    ;;
pipewire) hung=$(server_pids | head -n 1) ;;
esac
# Another player beside the program, with the two seconds of sound pacat
# buffers by default: as the server goes on it sends them at once, and its
# sink falls behind the clock again for a while (the pattern came back -12
# to +6 ms off its grid on PulseAudio when placed in that while).
keeper_start
record_stamped_start "$work/rec.raw" || exit 1
spawn sh -c 'exec "$0" >/dev/null' "$kelvoran"
pid=${started_pids[-1]}
watch_start $pid "$record_pid"
sleep 3
: >"$work/events"
for hang in 1 2 3; do
    # shellcheck disable=SC2086  # one pid a word
    stop_ns=$(signal_now STOP $hung)
    sleep "$hang_s"
    # With shared memory the sound goes through it, not the socket.
    if [ "$SOUND_SERVER" = pulseaudio ] && [ "${pulseaudio_shm:-}" != yes ] && [ "$hang" = 1 ]; then
        read -r queued connections < <(queued_for_server $pid)
        # The lead, 30 ms of s16 mono 48 kHz, and 1 KiB for the protocol's
        # packet headers and requests.
        echo "queued for the hung server: $queued bytes over $connections connections (lead 2880)"
        check "the program plays through the server's socket" [ "$connections" -ge 1 ]
        check "at most the lead queued while the server hangs" [ "$queued" -le 3904 ]
    fi
    # shellcheck disable=SC2086
    cont_ns=$(signal_now CONT $hung)
    echo "hang $stop_ns $cont_ns" >>"$work/events"
    check "keeps running while the server hangs" kill -0 $pid
    # More than a cycle after each: a cycle start and the tones around it.
    sleep 4.5
done
echo "end $(signal_now CONT)" >>"$work/events"
end_pid $pid
watch_end
sleep 0.2
record_stop
python3 "$here/hang.py" "$tone_scan" "$work/rec.raw" "$work/events" >"$work/hang.out"
judged=$?
cat "$work/hang.out"
if [ "$judged" -ne 0 ]; then
    # A fault far from a hang is of the kind any case may meet on a busy
    # machine (with a nice-10 busy loop on every core, a rest 6 ms long 2.8
    # s after a continue on PulseAudio). hang.py scans the stretch around
    # each hang, whose times are not the watch's (on PipeWire the recording
    # also leaves out the time the graph was stopped), so any starvation
    # over the recording counts.
    starved=0
    starved_near_fault "$work/sched" "" "$watch_at" && starved=1
    fail_case "after each hang the pattern on its grid, whole, with no hole and no stray piece" $starved
fi
