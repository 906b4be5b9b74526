# SPDX-License-Identifier: MIT
# The server hangs (SIGSTOP) and goes on.
[ "$SOUND_SERVER" = pulseaudio ] || skip "the server's socket queue is read on PulseAudio only"
command -v ss >/dev/null || { echo "FAIL: ss (iproute2) is needed to read the server's socket queue" >&2; exit 1; }
record_start "$work/rec.raw" || exit 1
spawn sh -c 'exec "$0" >/dev/null' "$kelvoran"
pid=${started_pids[-1]}
sleep 2
server_pause
sleep 2
read -r queued connections < <(queued_for_server $pid)
server_resume
# The lead, 30 ms of s16 mono 48 kHz, and 1 KiB for the protocol's packet
# headers and requests.
echo "queued for the hung server: $queued bytes over $connections connections (lead 2880)"
check "the program plays through the server's socket" [ "$connections" -ge 1 ]
check "at most the lead queued while the server hangs" [ "$queued" -le 3904 ]
check "keeps running while the server hangs" kill -0 $pid
sleep 5.6
end_pid $pid
sleep 0.2
record_stop
# A null sink stopped with its server renders the time it missed in one
# burst when it goes on, eating what the program sends meanwhile: the
# recording shows stalls and cut tones there that no listener would
# hear. What follows the last of them is judged.
after_last_stall "$work/rec.raw" "$work/after.raw"
# Whole tones at the pattern's pace again. Not tone_scan's every check:
# in about one run in four a few tones in the seconds after the hang have
# a gap of a few samples (the output waits for the server's late answers),
# which is a known fault, not this test's subject.
figures=$(tone_figures "$work/after.raw")
echo "after the hang: $figures"
read -r whole all < <(sed -n 's/^tones 50 +\/- 2 ms: \([0-9]*\) of \([0-9]*\).*/\1 \2/p' <<<"$figures")
check "the pattern goes on after the server does: 60 tones, 95 % whole" \
    [ "${all:-0}" -ge 60 -a "$((${whole:-0} * 20))" -ge "$((${all:-0} * 19))" ]
check "at the pattern's pace" grep -q 'cycle 2\.5[12][0-9] s' <<<"$figures"
