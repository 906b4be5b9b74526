# SPDX-License-Identifier: MIT
# The way out on Windows, under Wine, again and again: Ctrl+C (Wine hands a
# SIGINT to the program as its console's Ctrl+C) while it plays ends it
# within a tone, with the code Windows gives a program so ended
# (0xC000013A, 58 as an exit status), its stream gone from the server: never
# a crash (a program that leaves COM objects unreleased makes Wine crash
# about once in ten), never a stream left behind.
[ -n "${wine_exe:-}" ] || skip "the way out through the console's Ctrl+C is the Windows build's (KELVORAN an .exe)"
runs=${KELVORAN_WAYOUT_RUNS:-100}
tone_ms=70  # a tone and its rest
wrong=0 slow=0 left=0 slowest=0
for i in $(seq "$runs"); do
    "$kelvoran" >/dev/null 2>"$work/err" &
    pid=$!
    # Playing, so that the program's own way out is what ends it.
    if ! wait_until 50 eval 'pactl list short sink-inputs | grep -q .'; then
        echo "run $i: no stream within 5 s"
        wrong=$((wrong + 1))
        kill -KILL $pid 2>/dev/null
        wait $pid 2>/dev/null
        continue
    fi
    sleep 0.$((RANDOM % 5))
    asked=$(date +%s%N)
    kill -INT $pid
    wait $pid
    status=$?
    ended=$(date +%s%N)
    ms=$(((ended - asked) / 1000000))
    [ "$ms" -gt "$slowest" ] && slowest=$ms
    [ "$status" -eq 58 ] || { echo "run $i: exit status $status"; wrong=$((wrong + 1)); }
    [ "$ms" -le "$tone_ms" ] || { echo "run $i: ended $ms ms after Ctrl+C"; slow=$((slow + 1)); }
    pactl list short sink-inputs | grep -q . && { echo "run $i: a stream left behind"; left=$((left + 1)); }
done
echo "$runs runs: $wrong ended otherwise, $slow later than a tone (slowest $slowest ms), $left left a stream"
check "every run ended by Ctrl+C with its code, no crash" [ "$wrong" -eq 0 ]
check "each within a tone of the Ctrl+C" [ "$slow" -eq 0 ]
check "no stream left behind" [ "$left" -eq 0 ]
