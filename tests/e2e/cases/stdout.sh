# SPDX-License-Identifier: MIT
# Stdout closed, full, a pipe whose reader has gone, a pipe with no room:
# the tones do not wait for it.
check "plays with stdout closed" play 3.4 --cycles 1 -- sh -c 'exec "$0" >&-' "$kelvoran"
check "plays with stdout on /dev/full" play 3.4 --cycles 1 -- sh -c 'exec "$0" >/dev/full' "$kelvoran"
mkfifo "$work/fifo"
exec 3<>"$work/fifo"   # the reader, closed before the program starts writing
check "plays into a pipe whose reader has gone" play 3.4 --cycles 1 -- sh -c 'exec 3>&-; exec "$0" >"$1"' \
    "$kelvoran" "$work/fifo"
# A full pipe (a stopped terminal holds the banner back the same way):
# the tones start at once, and the banner follows when there is room.
mkfifo "$work/full"
exec 4<>"$work/full"
head -c 65536 /dev/zero >&4  # a pipe's whole room
record_start "$work/rec.raw" || exit 1
spawn sh -c 'exec 4>&-; exec "$0" >"$1"' "$kelvoran" "$work/full"
pid=${started_pids[-1]}
watch_start $pid "$record_pid"
sleep 1
head -c 65536 <&4 >/dev/null
timeout 0.5 cat <&4 >"$work/banner"
sleep 2.4
end_pid $pid
sleep 0.2
record_stop
first_ms=$(first_sound_ms "$work/rec.raw")
echo "first tone into a full pipe: $first_ms ms into the recording"
check "the first tone at once with stdout full" [ "$first_ms" -le 500 ]
check "the pattern with stdout full" scan_watched --cycles 1 "$work/rec.raw"
# A Windows console's text ends its lines in CRLF.
line_end=
[ -n "${wine_exe:-}" ] && line_end=$'\r'
check "the banner once stdout has room" grep -qx "Audible Multitasking Indicator: KELVORAN $line_end" "$work/banner"
