# SPDX-License-Identifier: MIT
# No sound device at all: the program keeps running, says why once, and
# costs next to no CPU.
server_stop
export PULSE_SERVER="unix:$work/no-such-server"
# As a user with no right to the console's speaker either: root has it
# and gives it up; another user must not have it to begin with.
as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
if [ "$(id -u)" -ne 0 ]; then
    as_user=()
    for device in /dev/tty0 /dev/console /dev/input/by-path/platform-pcspkr-event-spkr; do
        if [ -w "$device" ]; then
            echo "SKIP: this user may write $device, so the program would find a speaker; run as root"
            exit 77
        fi
    done
fi
spawn sh -c 'out=$1 err=$2; shift 2; exec "$@" >"$out" 2>"$err"' sh "$work/out" "$work/err" \
    "${as_user[@]}" "$kelvoran"
pid=${started_pids[-1]}
sleep 1
cpu0=$(cpu_ns $pid)
sleep 5
cpu1=$(cpu_ns $pid)
check "keeps running with no device" kill -0 $pid
# Waiting out the tones by the clock costs a few wake-ups a tone; a spin would cost all of it.
echo "cpu with no device: $(((cpu1 - cpu0) / 5000)) us a second"
check "next to no CPU (under 1 %)" [ $((cpu1 - cpu0)) -lt 50000000 ]
check "one line on stderr" [ "$(wc -l <"$work/err")" -eq 1 ]
check "the line says why" grep -q '^kelvoran: no sound device: ' "$work/err"
cat "$work/err"
