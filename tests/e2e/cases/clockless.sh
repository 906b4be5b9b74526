# SPDX-License-Identifier: MIT
# An ALSA device with no clock: the program keeps the pace itself.
# The file plugin over the null device: sound is swallowed at once, with no clock.
alsa_home "{ type file slave.pcm \"null\" file \"$work/sound.wav\" format \"wav\" }"
spawn sh -c 'exec "$0" >/dev/null 2>"$1"' "$kelvoran" "$work/err"
pid=${started_pids[-1]}
sleep 10
bytes=$(stat -c %s "$work/sound.wav" 2>/dev/null || echo 0)
check "keeps running" kill -0 $pid
end_pid $pid
check "plays into a device with no clock" [ "$bytes" -gt 44 ]
channels=$(od -An -t u2 -j 22 -N 2 "$work/sound.wav" 2>/dev/null | tr -d " ")
rate_hz=$(od -An -t u4 -j 24 -N 4 "$work/sound.wav" 2>/dev/null | tr -d " ")
bits=$(od -An -t u2 -j 34 -N 2 "$work/sound.wav" 2>/dev/null | tr -d " ")
sound_ms=$(awk -v n="$bytes" -v c="${channels:-0}" -v r="${rate_hz:-0}" -v b="${bits:-0}" \
    'BEGIN { print (c * r * b > 0) ? int((n - 44) * 8000 / (c * r * b)) : 0 }')
echo "sound written in 10 s: $sound_ms ms (${rate_hz:-?} Hz, ${channels:-?} channels, ${bits:-?} bits)"
check "10 s of sound in 10 s, within 5 %" within "$sound_ms" 9500 10500
cat "$work/err"
