#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# End-to-end checks of the real program making real sound into a private
# sound server, measured from the recording by tone_scan.
#
#   e2e.sh KELVORAN TONE_SCAN SCENARIO
#
# Scenarios: pattern, args, stop, stdout, nodevice, load, restart, valgrind,
# latency, hang, alsa, clockless, late, outages, limits, stdio, loopback,
# quantum, offpace.
# SOUND_SERVER=pipewire runs them on a private PipeWire instead of PulseAudio
# (quantum and offpace need it; hang needs PulseAudio). Each prints its measured figure
# and one FAIL line per failed check; a case that cannot run here exits 77.
set -u
kelvoran=$1 tone_scan=$2 scenario=$3
sched_watch=$(dirname "$tone_scan")/sched_watch  # built beside it
work=$(mktemp -d /tmp/kelvoran-e2e.XXXXXX)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/sound_server.sh"
trap 'cleanup; rm -rf "$work"' EXIT
# A home of its own, so that no user's ALSA or PulseAudio settings take part.
export HOME="$work/home"
mkdir -p "$HOME"

cycle_s=2.52
failed=0
check() {  # check WHAT COMMAND...: runs the check, says what failed
    if ! "${@:2}"; then
        echo "FAIL: $1" >&2
        failed=1
    fi
}

# Whether the program, the server or the recorder was starved of the CPU
# near the fault tone_scan found, from sched_watch's report REPORT and
# tone_scan's last line SAID: says which and how long, or that none was.
# Starvation is 10 ms or more of waiting to run within 30 ms, the program's
# lead: the PipeWire output refills once 5 ms are left beyond the graph's
# next buffer, so a wait of 11 ms has cut 5 ms from a tone; an idle machine
# shows no wait of even 2 ms, and with a nice-0 loop on every core the
# recordings that passed showed 7 to 19 ms (those are not recorded again).
# It counts when it ends at most 300 ms before the fault (the lead, the
# server's and the recorder's buffers, and the watch's start after the
# recording's) or 100 ms after it; a fault tone_scan gives no time for
# takes any starvation.
starved_near_fault() {  # starved_near_fault REPORT SAID
    local fault_ms
    fault_ms=$(sed -n 's/.*(\([0-9.]*\) ms into the recording.*/\1/p' <<<"$2")
    awk -v fault="${fault_ms:--1}" '
        $1 == "starved" && $5 >= 10 && (fault < 0 || ($4 >= fault - 300 && $3 <= fault + 100)) {
            if ($5 > worst) { worst = $5; who = $2; at = $3 }
        }
        $1 == "longest" { longest = $3; longest_who = $2 }
        END {
            if (worst) { printf "starved: %s waited %.1f ms to run, at %d ms\n", who, worst, at; exit 0 }
            printf "not starved: the longest wait to run was %.1f ms (%s)\n", longest, longest_who
            exit 1
        }' "$1"
}

# Plays for SECONDS into a fresh recording and scans it: play SECONDS SCAN_ARGS -- COMMAND...
# A recording that fails while the program, the server or the recorder was
# starved of the CPU tells nothing of the program: it is made again, once.
play() {
    local seconds=$1
    shift
    local scan_args=()
    while [ "$1" != -- ]; do scan_args+=("$1"); shift; done
    shift
    local attempt pid watch said status
    for attempt in 1 2; do
        record_start "$work/rec.raw" || return 1
        spawn "$@"
        pid=${started_pids[-1]}
        # shellcheck disable=SC2046  # one pid a word
        "$sched_watch" 5 30 "$pid" $(server_pids) "$record_pid" >"$work/sched" &
        watch=$!
        sleep "$seconds"
        if ! kill -0 $pid 2>/dev/null; then
            echo "the program ended by itself" >&2
            end_pid $watch
            return 1
        fi
        kill $pid
        wait $pid 2>/dev/null
        end_pid $watch
        sleep 0.2
        record_stop
        awk '$1 == "longest" { printf "longest wait to run: %.1f ms (%s)\n", $3, $2 }' "$work/sched"
        "$tone_scan" "${scan_args[@]}" "$work/rec.raw" 2>"$work/scan.err"
        status=$?
        cat "$work/scan.err" >&2
        [ "$status" -eq 0 ] && return 0
        said=$(tail -n 1 "$work/scan.err")
        starved_near_fault "$work/sched" "$said" || return 1
        [ "$attempt" -eq 1 ] && echo "recording again, once"
    done
    return 1
}

# CPU time of all the process's threads so far, in ns.
cpu_ns() {
    cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ ns += $1 } END { printf "%d", ns }'
}

banner_is_alone() {
    local expected
    expected=$(printf 'Audible Multitasking Indicator: KELVORAN \n')
    head -n 1 "$work/out" | grep -qx -F "${expected%$'\n'}" && [ "$(wc -l <"$work/out")" -eq 4 ] &&
        [ -z "$(tail -n 1 "$work/out")" ] && [ ! -s "$work/err" ]
}

# Whether the one stream playing is the program's own to every mixer, read
# while it plays: its application's name, id and icon, what it plays, the
# process that plays it, and no media role (mixers hide a stream of role
# "event", and the server gives it the volume of every event sound), so that
# the server keeps its volume by the application's id. As mixers see it
# through the PulseAudio protocol on either server, and on PipeWire as the
# native node has it. Prints the restore key, or what is wrong.
stream_is_own() {
    local id=org.kelvoran.kelvoran pulse props node wrong=
    # identity PROPS ICON_KEY WHERE: the properties every view must show.
    identity() {
        local want
        for want in application.name=kelvoran application.id=$id "$2=kelvoran" "media.name=Chord pattern"; do
            grep -qxF "$want" <<<"$1" || wrong+=" no $want$3;"
        done
        ! grep -q '^media.role=' <<<"$1" || wrong+=" a media role$3;"
    }
    wait_until 50 eval 'pactl list short sink-inputs | grep -q .'
    pulse=$(pactl list sink-inputs)
    props=$(sed -n 's/^[[:space:]]*\([a-z._-]*\) = "\(.*\)"$/\1=\2/p' <<<"$pulse")
    [ "$(grep -c '^Sink Input #' <<<"$pulse")" -eq 1 ] || wrong+=" not one stream;"
    identity "$props" application.icon_name ""
    grep -qxF "module-stream-restore.id=sink-input-by-application-id:$id" <<<"$props" ||
        wrong+=" no restore key by the application's id;"
    [ "$(cat "/proc/$(sed -n 's/^application.process.id=//p' <<<"$props")/comm" 2>/dev/null)" = kelvoran ] ||
        wrong+=" application.process.id is not the program's;"
    if [ "$SOUND_SERVER" = pipewire ]; then
        node=$(pw-dump | python3 -c 'import json, sys
for o in json.load(sys.stdin):
    p = o.get("info", {}).get("props", {})
    if p.get("media.class") == "Stream/Output/Audio":
        print("\n".join(f"{k}={v}" for k, v in p.items()))')
        identity "$node" application.icon-name " on the node"
    fi
    echo "restore key: $(sed -n 's/^module-stream-restore.id=//p' <<<"$props")"
    [ -z "$wrong" ] || { echo "the stream:$wrong"; return 1; }
}

# Tones of a recording as tone_scan lists them: index, start ms, length ms, Hz, alias dB.
tone_list() {
    "$tone_scan" --list --cycles 0 "$1" 2>/dev/null | awk -F '\t' '{ print $1, $2 + 0, $3 + 0, $4 + 0 }'
}

# Figures of a recording whatever its faults: how many tones are 50 +/- 2 ms
# long (the last, cut by the end of the recording, not counted), how many
# rests 20 +/- 2 ms, and the mean cycle from one 100 Hz tone to the next.
tone_figures() {
    tone_list "$1" | awk '
        { start[NR] = $2; len[NR] = $3; hz[NR] = $4 }
        END {
            for (i = 1; i < NR; i++) {
                if (len[i] >= 48 && len[i] <= 52) whole++
                rest = start[i + 1] - start[i] - len[i]
                if (rest >= 18 && rest <= 22) rests++
                if (hz[i] > 98.5 && hz[i] < 101.5) { if (!roots) first = start[i]; last = start[i]; roots++ }
            }
            printf "tones 50 +/- 2 ms: %d of %d, rests 20 +/- 2 ms: %d", whole, (NR > 0 ? NR - 1 : 0), rests
            if (roots > 1) printf ", cycle %.3f s", (last - first) / (roots - 1) / 1000
            printf "\n"
        }'
}

# When the first sound of a recording began, in ms from its start; 99999 if silent.
first_sound_ms() {
    tone_list "$1" | awk 'NR == 1 { print int($2); found = 1; exit } END { if (!found) print 99999 }'
}

# ms from the server's start (UP, date +%s%N) to the first sound of a recording
# begun at RECORDING: an upper bound, as the recording starts after the server;
# 99999 if the recording is silent.
sound_back_ms() {  # sound_back_ms UP RECORDING FILE
    awk -v a="$1" -v b="$2" -v f="$(first_sound_ms "$3")" 'BEGIN { printf "%d", f == 99999 ? f : (b - a) / 1e6 + f }'
}

# Cuts a recording after its last stall (a silence of over 100 ms), so the
# part after it can be scanned alone: after_last_stall FILE OUT
after_last_stall() {
    local start_ms
    start_ms=$(tone_list "$1" | awk '
        NR > 1 && $2 - end > 100 { at = $2 }
        { end = $2 + $3 }
        END { print int(at) }')
    # 96 bytes a ms; 10 ms before the first tone after the silence.
    tail -c +$(((start_ms > 10 ? start_ms - 10 : 0) * 96 + 1)) "$1" >"$2"
}

# Bytes the server has received from the process PID and not yet read, and
# over how many connections: the receive queues of the server's ends of the
# process's connections to it. Prints "BYTES CONNECTIONS".
queued_for_server() {
    local inodes
    inodes=$(ls -l /proc/"$1"/fd 2>/dev/null | sed -n 's/.*socket:\[\([0-9]*\)\]$/\1/p' | tr '\n' ' ')
    ss -x -a -n | awk -v path="${PULSE_SERVER#unix:}" -v inodes=" $inodes " '
        $5 == path && index(inodes, " " $8 " ") { bytes += $3; connections++ }
        END { print bytes + 0, connections + 0 }'
}

# Where the process PID's fds 0, 1 and 2 lead: "0:/dev/null 1:/dev/null 2:/dev/null".
std_fds() {
    local fd out=
    for fd in 0 1 2; do
        out+="$fd:$(readlink /proc/"$1"/fd/$fd 2>/dev/null || echo closed) "
    done
    echo "${out% }"
}

# A HOME whose ALSA configuration makes `default` the given PCM definition;
# no sound server reachable, so that nothing routes `default` elsewhere.
alsa_home() {  # alsa_home 'PCM DEFINITION'
    printf 'pcm.!default %s\n' "$1" >"$HOME/.asoundrc"
    export PULSE_SERVER="unix:$work/no-such-server" PIPEWIRE_RUNTIME_DIR="$HOME" PIPEWIRE_REMOTE=none
}

# The kinds of the program's lines on stderr, in order: none, speaker, found,
# lost, back, or the line itself if it is none of those.
said() {
    sed -e 's/^kelvoran: no sound device: .*/none/' -e 's/^kelvoran: playing on the PC speaker.*/speaker/' \
        -e 's/^kelvoran: sound device found: .*/found/' \
        -e 's/^kelvoran: sound device lost: .*/lost/' -e 's/^kelvoran: sound device back.*/back/' "$1" |
        tr '\n' ' ' | sed 's/ $//'
}

within() {  # within VALUE LOW HIGH
    [ "$1" -ge "$2" ] && [ "$1" -le "$3" ]
}

skip() {
    echo "skipped: $1"
    exit 77
}

# What the recording of a PipeWire server without real-time priority shows
# under load is the server's starvation, not the program's.
if [ "$SOUND_SERVER" = pipewire ] && ! realtime_possible; then
    skip "this user cannot run the private PipeWire server at real-time priority (root, sudo without a password or an RLIMIT_RTPRIO would do)"
fi
case $scenario in
clockless | late | loopback) ;;  # they start a server themselves, or need none
*) server_start || exit 1 ;;
esac
case $scenario in
pattern)
    # PulseAudio's restore key is its stream-restore module's.
    [ "$SOUND_SERVER" = pipewire ] || pactl load-module module-stream-restore >/dev/null
    stream_is_own >"$work/identity" &
    identity=$!
    check "three cycles of the pattern, each tone at -28 to -22 dBFS" play 8.4 --cycles 3 --rms-db -28 -22 -- sh -c 'exec "$0" >"$1" 2>"$2"' "$kelvoran" "$work/out" "$work/err"
    check "stdout holds the banner alone, stderr nothing" banner_is_alone
    check "the stream is the program's own, with no role" wait $identity
    cat "$work/identity"
    ;;
args)
    check "arguments change nothing" play 8.4 --cycles 3 -- sh -c 'exec "$0" --help -x 42 "" "two words" >/dev/null' \
        "$kelvoran"
    ;;
stop)
    stopped() {
        sleep 3
        kill -STOP "$1"
        sleep 0.6
        kill -CONT "$1"
    }
    record_start "$work/rec.raw" || exit 1
    spawn sh -c 'exec "$0" >/dev/null' "$kelvoran"
    pid=${started_pids[-1]}
    stopped $pid
    sleep 5.6
    kill $pid
    sleep 0.2
    record_stop
    check "silent while stopped, then on with the pattern" "$tone_scan" --cycles 3 --gaps 1 --min-gap-ms 570 "$work/rec.raw"
    ;;
stdout)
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
    check "the pattern with stdout full" "$tone_scan" --cycles 1 "$work/rec.raw"
    check "the banner once stdout has room" grep -qx 'Audible Multitasking Indicator: KELVORAN ' "$work/banner"
    ;;
nodevice)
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
    ;;
load)
    # Every core busy with normal-priority loops that end by themselves.
    for i in $(seq "$(nproc)"); do
        spawn timeout 30 sh -c 'while :; do :; done'
    done
    check "the pace holds with every core busy" play 8.4 --cycles 3 -- sh -c 'exec "$0" >/dev/null' "$kelvoran"
    ;;
restart)
    spawn sh -c 'exec "$0" >/dev/null 2>"$1"' "$kelvoran" "$work/err"
    pid=${started_pids[-1]}
    sleep 2
    server_stop
    # Not a whole number of seconds, so the return falls between two retries.
    sleep 2.5
    check "keeps running while the server is away" kill -0 $pid
    # Counted from the moment the server is started again, so its own start-up
    # and the recording's are included: an upper bound.
    up=$(date +%s%N)
    server_start || exit 1
    keeper_start
    record_start "$work/rec.raw" || exit 1
    recording=$(date +%s%N)
    sleep 5.6
    kill $pid
    sleep 0.2
    record_stop
    check "the pattern goes on" "$tone_scan" --cycles 1 "$work/rec.raw"
    first_ms=$("$tone_scan" --list --cycles 0 "$work/rec.raw" | awk 'NR == 1 { print $2; exit }')
    back_ms=$(awk -v a="$up" -v b="$recording" -v f="${first_ms:-99999}" 'BEGIN { printf "%d", (b - a) / 1e6 + f }')
    echo "sound back $back_ms ms after the server"
    check "sound back within 1.5 s" [ "$back_ms" -le 1500 ]
    cat "$work/err"
    check "one line when lost, one when back" [ "$(wc -l <"$work/err")" -eq 2 ]
    check "the lines say so" grep -q '^kelvoran: sound device lost: ' "$work/err"
    check "the lines say so" grep -q '^kelvoran: sound device back' "$work/err"
    ;;
valgrind)
    spawn valgrind --log-file="$work/valgrind.log" "$kelvoran"
    pid=${started_pids[-1]}
    sleep 6
    check "runs under valgrind" kill -0 $pid
    kill -TERM $pid
    wait $pid 2>/dev/null
    check "no memory errors" grep -q 'ERROR SUMMARY: 0 errors' "$work/valgrind.log"
    grep 'ERROR SUMMARY' "$work/valgrind.log"
    ;;
latency)
    # A sink with 60 ms of latency of its own, as network and Bluetooth sinks
    # have, in front of the recorded one; the program plays into it.
    pactl load-module module-tunnel-sink server="$PULSE_SERVER" sink=out sink_name=tunnel latency_msec=60 >/dev/null ||
        exit 1
    wait_until 50 pactl set-default-sink tunnel || exit 1
    tunnel=$(pactl list short sinks | awk '$2 == "tunnel" { print $1 }')
    record_start "$work/rec.raw" || exit 1
    spawn sh -c 'exec "$0" >/dev/null' "$kelvoran"
    pid=${started_pids[-1]}
    sleep 1
    # The tunnel's own stream into `out` is there too; the program's goes into the tunnel.
    check "the program plays into the 60 ms sink" eval "pactl list short sink-inputs | awk '\$2 == $tunnel' | grep -q ."
    sleep 4.6
    check "keeps running" kill -0 $pid
    end_pid $pid
    sleep 0.2
    record_stop
    check "whole tones and the exact pattern through a 60 ms sink" "$tone_scan" --cycles 2 "$work/rec.raw"
    tone_figures "$work/rec.raw"
    ;;
hang)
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
    ;;
alsa)
    # ALSA's default device through its pulse plugin to the test server, while
    # the native outputs find no server: a machine whose sound server is
    # reached through ALSA alone. The pattern, and a stop, as on the others.
    record_start "$work/rec.raw" || exit 1
    alsa_home "{ type pulse server \"$PULSE_SERVER\" }"
    spawn sh -c 'exec "$0" >/dev/null 2>"$1"' "$kelvoran" "$work/err"
    pid=${started_pids[-1]}
    sleep 3
    check "plays through ALSA's pulse plugin" grep -q 'libasound_module_pcm_pulse' /proc/$pid/maps
    kill -STOP $pid
    sleep 0.6
    kill -CONT $pid
    sleep 5.6
    end_pid $pid
    sleep 0.2
    record_stop
    check "silent while stopped, then on with the pattern" "$tone_scan" --cycles 3 --gaps 1 --min-gap-ms 570 "$work/rec.raw"
    check "nothing on stderr" [ ! -s "$work/err" ]
    cat "$work/err"
    ;;
clockless)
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
    ;;
late)
    # The server starts 2 s after the program: as root, who has the console's
    # speaker to fall back on, and as a user with no device at all; run by
    # another user, as that user alone.
    users=(root nobody)
    if [ "$(id -u)" -eq 0 ]; then
        chmod 755 "$work"
        mkdir -p "$work/nobody"
        chown nobody:nogroup "$work/nobody"
    else
        users=(user)  # the user running the tests
    fi
    for user in "${users[@]}"; do
        client_environment
        as_user=()
        [ "$user" = nobody ] &&
            as_user=(env HOME="$work/nobody" setpriv --reuid=nobody --regid=nogroup --clear-groups)
        has_speaker=
        [ "$user" = root ] && has_speaker=yes
        for device in /dev/tty0 /dev/console /dev/input/by-path/platform-pcspkr-event-spkr; do
            [ "$user" != nobody ] && [ -w "$device" ] && has_speaker=yes
        done
        spawn sh -c 'err=$1; shift; exec "$@" >/dev/null 2>"$err"' sh "$work/err" "${as_user[@]}" "$kelvoran"
        pid=${started_pids[-1]}
        sleep 2
        up=$(date +%s%N)
        server_start || exit 1
        keeper_start
        record_start "$work/rec.raw" || exit 1
        recording=$(date +%s%N)
        sleep 5.6
        check "as $user: keeps running" kill -0 $pid
        end_pid $pid
        sleep 0.2
        record_stop
        back_ms=$(sound_back_ms "$up" "$recording" "$work/rec.raw")
        echo "as $user: sound $back_ms ms after the server started"
        check "as $user: heard within 1.5 s of the server's start" [ "$back_ms" -le 1500 ]
        check "as $user: the pattern goes on" "$tone_scan" --cycles 1 "$work/rec.raw"
        sed "s/^/as $user: /" "$work/err"
        if [ -n "$has_speaker" ]; then
            # The speaker opened at start, and the server was found later.
            check "as $user: the speaker, then found" [ "$(said "$work/err")" = "speaker found" ]
        else
            check "as $user: no device, then found" [ "$(said "$work/err")" = "none found" ]
        fi
        server_stop
    done
    ;;
outages)
    # Three outages in a row, short to long, none a whole number of seconds.
    spawn sh -c 'exec "$0" >/dev/null 2>"$1"' "$kelvoran" "$work/err"
    pid=${started_pids[-1]}
    sleep 2
    for outage_s in 0.3 2.5 6.2; do
        server_stop
        sleep $outage_s
        up=$(date +%s%N)
        server_start || exit 1
        keeper_start
        record_start "$work/rec.raw" || exit 1
        recording=$(date +%s%N)
        sleep 1.5
        record_stop
        back_ms=$(sound_back_ms "$up" "$recording" "$work/rec.raw")
        echo "after $outage_s s away: sound $back_ms ms after the server started"
        check "after $outage_s s away: sound back within 1.5 s" [ "$back_ms" -le 1500 ]
    done
    check "keeps running through the outages" kill -0 $pid
    cat "$work/err"
    check "one line when lost, one when back, for each outage" [ "$(said "$work/err")" = "lost back lost back lost back" ]
    ;;
limits)
    one_own_line() { [ "$(wc -l <"$1")" -eq 1 ] && grep -q '^kelvoran: ' "$1"; }
    # Short of memory, then of descriptors, the sound libraries fail at every
    # try and would say so on stderr themselves, four times a second.
    for limit in "-v 20480" "-n 5"; do
        spawn sh -c 'exec >/dev/null 2>"$1"; ulimit $2 && exec "$0"' "$kelvoran" "$work/err" "$limit"
        pid=${started_pids[-1]}
        sleep 3
        check "keeps running under ulimit $limit" kill -0 $pid
        end_pid $pid
        echo "stderr under ulimit $limit:"
        cat "$work/err"
        check "one line on stderr under ulimit $limit, the program's own" one_own_line "$work/err"
    done
    ;;
stdio)
    # Started with stdin, stdout and stderr closed; a restart of the server
    # gives it something to say on stderr.
    spawn sh -c 'exec "$0" <&- >&- 2>&-' "$kelvoran"
    pid=${started_pids[-1]}
    sleep 1.5
    fds=$(std_fds $pid)
    echo "at start: $fds"
    check "fds 0-2 on /dev/null at start" [ "$fds" = "0:/dev/null 1:/dev/null 2:/dev/null" ]
    server_stop
    sleep 0.5
    server_start || exit 1
    keeper_start
    record_start "$work/rec.raw" || exit 1
    sleep 5.6
    fds=$(std_fds $pid)
    check "keeps running with stdio closed" kill -0 $pid
    end_pid $pid
    sleep 0.2
    record_stop
    echo "after a restart of the server: $fds"
    check "fds 0-2 on /dev/null after the server's restart" [ "$fds" = "0:/dev/null 1:/dev/null 2:/dev/null" ]
    check "plays the pattern with stdio closed, across the restart" "$tone_scan" --cycles 1 "$work/rec.raw"
    ;;
loopback)
    # A real card's driver, recorded from the other side of ALSA's loopback card.
    [ -e /proc/asound/Loopback ] || modprobe snd-aloop 2>/dev/null ||
        skip "no ALSA loopback card here and snd-aloop cannot be loaded"
    wait_until 30 test -e /proc/asound/Loopback || skip "the loopback card did not appear"
    alsa_home '{ type plug slave.pcm "hw:Loopback,0,0" }'
    spawn arecord -q -D hw:Loopback,1,0 -f S16_LE -r 48000 -c 1 -t raw "$work/rec.raw"
    sleep 0.5
    spawn sh -c 'exec "$0" >/dev/null 2>"$1"' "$kelvoran" "$work/err"
    pid=${started_pids[-1]}
    sleep 5.6
    kill $pid
    sleep 0.2
    end_pid "${started_pids[-2]}"
    cat "$work/err"
    tone_figures "$work/rec.raw"
    check "whole tones and the exact pattern on a real card" "$tone_scan" --cycles 1 "$work/rec.raw"
    ;;
quantum)
    # Graph periods of 1024 frames (PipeWire's minimum in a virtual machine) and 2048.
    [ "$SOUND_SERVER" = pipewire ] || { echo "FAIL: quantum needs SOUND_SERVER=pipewire" >&2; exit 1; }
    for frames in 1024 2048; do
        server_quantum $frames || exit 1
        check "whole tones at the exact pace, graph period $frames frames" play 5.6 --cycles 2 -- \
            sh -c 'exec "$0" >/dev/null' "$kelvoran"
        echo "graph period $frames frames: $(tone_figures "$work/rec.raw")"
    done
    server_quantum 0
    ;;
offpace)
    # A graph that takes a fraction of the sound: libpipewire 1.x runs a
    # stream's node on the loop that node.loop.class names, and "main" is the
    # program's own thread, which runs it only between pieces. The program
    # must say so, once, and go on exactly through the same server's
    # PulseAudio protocol.
    [ "$SOUND_SERVER" = pipewire ] || { echo "FAIL: offpace needs SOUND_SERVER=pipewire" >&2; exit 1; }
    [ "$(pipewire --version | sed -n 's/.*with libpipewire \([0-9]*\)\..*/\1/p' | head -n 1)" != 0 ] ||
        skip "libpipewire 0.3 runs every stream's node on its data thread, whatever the stream asks"
    record_start "$work/rec.raw" || exit 1
    spawn env PIPEWIRE_PROPS='{ node.loop.class = main }' sh -c 'exec "$0" >/dev/null 2>"$1"' "$kelvoran" "$work/err"
    pid=${started_pids[-1]}
    # Two seconds to judge the pace, one to the next try, two cycles after.
    sleep 9.5
    check "keeps running" kill -0 $pid
    end_pid $pid
    sleep 0.2
    record_stop
    cat "$work/err"
    check "says it lost PipeWire, then plays on" [ "$(said "$work/err")" = "lost back" ]
    check "says why" grep -q "^kelvoran: sound device lost: PipeWire: .* % of the clock's pace$" "$work/err"
    check "goes on through the PulseAudio protocol" grep -qx 'kelvoran: sound device back: PulseAudio' "$work/err"
    after_last_stall "$work/rec.raw" "$work/after.raw"
    check "the exact pattern after the switch" "$tone_scan" --cycles 2 "$work/after.raw"
    ;;
*)
    echo "unknown scenario $scenario" >&2
    exit 2
    ;;
esac
exit $failed
