# SPDX-License-Identifier: MIT
# Short of memory, then of descriptors: one line of the program's own.
one_own_line() { [ "$(wc -l <"$1")" -eq 1 ] && grep -q '^kelvoran: ' "$1"; }
# Short of memory, then of descriptors, the sound libraries fail at every
# try and would say so on stderr themselves, four times a second. The
# program starts in less than 8 MiB of address space and plays in 19.4 MiB
# on PipeWire 1.4 (VmPeak), 24 MiB on 0.3.65, 80 MiB on PulseAudio; below
# 17 MiB libpulse 17 (Debian 13) may find too little to allocate, and then
# says so and ends the process itself. 18 MiB lets the program run, and no
# sound server's library open.
# Every descriptor above 2 is closed first: whatever starts the tests may
# pass more down (/usr/bin/time -o FILE passes its file), and each would
# count against the limit.
for limit in "-v 18432" "-n 5"; do
    spawn bash -c 'exec >/dev/null 2>"$1"
        for fd in /proc/self/fd/*; do
            fd=${fd##*/}
            [ "$fd" -gt 2 ] && eval "exec $fd>&-"
        done
        ulimit $2 && exec "$0"' "$kelvoran" "$work/err" "$limit"
    pid=${started_pids[-1]}
    sleep 3
    check "keeps running under ulimit $limit" kill -0 $pid
    end_pid $pid
    echo "stderr under ulimit $limit:"
    cat "$work/err"
    check "one line on stderr under ulimit $limit, the program's own" one_own_line "$work/err"
done
