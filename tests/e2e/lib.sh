# SPDX-License-Identifier: MIT
# The checks and helpers the end-to-end cases share; sourced by e2e.sh after
# the harness, with kelvoran, tone_scan, sched_watch and work set.

cycle_s=2.52
failed=0
judged_fault=0  # set by fail_case for a fault no starvation explains; read by e2e.sh
check() {  # check WHAT COMMAND...: runs the check, says what failed
    local spoiled_before=$spoiled
    spoiled=0
    "${@:2}" || fail_case "$1" "$spoiled"
    [ "$spoiled_before" = 0 ] || spoiled=1
}
# A failed check: fail_case WHAT STARVED, STARVED 1 where a measured
# starvation explains the fault (the case is then spoiled), 0 where none does.
fail_case() {
    echo "FAIL: $1" >&2
    failed=1
    if [ "$2" = 1 ]; then spoiled=1; else judged_fault=1; fi
}

# Whether the program, the server or the recorder was starved of the CPU
# near the fault tone_scan found, from sched_watch's report REPORT and
# tone_scan's last line SAID: says which and how long, or that none was.
# The program's own thread is starved by 6 ms or more of waiting to run
# within 30 ms, its lead: what is left queued when a piece goes out less
# what the device takes at a time is its margin, and at the worst moment
# that is 6 to 7.5 ms (the PulseAudio output: 30 ms less a piece of 12.5 to
# 16.7 and a take of 7 to 10; the PipeWire output refills once 12 ms are
# left beyond the graph's next buffer, and a wait of 11 ms has cut 5 ms
# from a tone). With a nice-10 loop on every core, rests came out wrong
# beside waits of 9.6 and 9.9 ms, and recordings that passed showed up to
# 19 ms (a wait at a good moment); an idle machine shows no wait of even 2
# ms. Every other thread watched (the server's, the recorder's, the
# program's PipeWire data thread) hands over a buffer each graph period:
# a wait of half a period may cut it (at 256 frames, 5.3 ms, periods were
# lost beside waits of 5.4 to 5.8 ms that sched_watch saw in pipewire-pulse,
# through which two of three recorders read), so at periods under 20 ms
# that is its measure (graph_period_ms, set by server_quantum). It counts
# when it ends at most 300 ms before the fault (the lead, the server's and
# the recorder's buffers) or 100 ms after it, on the recording's time: the
# watch starts WATCH_AT ms into the recording (with every core busy the
# program was first heard 768 ms into one, and a 62 ms wait just before its
# fault fell outside the window counted from the watch's start); a fault
# tone_scan gives no time for takes any starvation. The sound goes through
# the program and then the server, so their waits add up: a wait of the
# program's thread and one of a server's thread in windows that overlap
# count together against the program's 6 ms (with a nice-10 loop on every
# core, a rest came out wrong beside waits of 9.4 ms in the program and 9.0
# ms in the server). The program's own thread is its first: libpipewire
# 0.3's data thread has its name too, and sched_watch tells them apart. In
# a virtual machine the host may take CPUs from it, which no wait shows:
# sched_watch's stolen lines, the CPUs' steal, which /proc/stat counts in
# steps of 10 ms. Any such step that ends at most 100 ms before the fault or
# begins at most 100 ms after it counts: with a nice-10 loop on every core
# of this 15-CPU machine and the 256-frame case run 8 at a time, 2 runs of
# 48 lost a graph period inside a tone with no thread waiting 2 ms near it,
# 10 and 57 ms before steal stepped on two and three CPUs at once (the
# watch's own samples 120 to 220 ms apart there, where it takes one each 5
# ms); idle, the machine showed no steal in 20 s. In 48 more runs so, each
# of the 5 faults came beside a wait: the data thread's 2.9 to 7.2 ms (half
# a period is 2.7), the program's thread's 11.3, a recorder's 7.3.
starved_near_fault() {  # starved_near_fault REPORT SAID WATCH_AT
    local fault_ms
    fault_ms=$(sed -n 's/.*(\([0-9.]*\) ms into the recording.*/\1/p' <<<"$2")
    awk -v fault="${fault_ms:--1}" -v period="$graph_period_ms" -v watch_at="$3" '
        $1 == "starved" {
            limit = $2 == "kelvoran/kelvoran" ? 6 : period / 2 >= 10 ? 10 : period / 2
            from = $3 + watch_at; to = $4 + watch_at
            if (fault >= 0 && (to < fault - 300 || from > fault + 100))
                next
            if ($5 >= limit && $5 > worst) {
                worst = $5; who = $2; at = from
            }
            # The recorders are not on the way from the program to the sink.
            if ($2 ~ /^kelvoran\//) { n_prog++; prog_from[n_prog] = from; prog_to[n_prog] = to; prog_wait[n_prog] = $5; prog_who[n_prog] = $2 }
            else if ($2 !~ /^(parec|pw-record|pw-cat)\//) { n_srv++; srv_from[n_srv] = from; srv_to[n_srv] = to; srv_wait[n_srv] = $5; srv_who[n_srv] = $2 }
        }
        $1 == "stolen" {
            from = $3 + watch_at; to = $4 + watch_at
            if (fault >= 0 && (to < fault - 100 || from > fault + 100))
                next
            if (!n_stolen++) { stolen_at = from; stolen_cpus = $2 }
            else if (from == stolen_at) stolen_cpus = stolen_cpus "," $2
        }
        $1 == "longest" { longest = $3; longest_who = $2 }
        END {
            if (!worst) {
                for (i = 1; i <= n_prog; i++) for (j = 1; j <= n_srv; j++) {
                    sum = prog_wait[i] + srv_wait[j]
                    if (prog_from[i] <= srv_to[j] && srv_from[j] <= prog_to[i] && sum >= 6 && sum > best) {
                        best = sum; pair = sprintf("%s and %s waited %.1f and %.1f ms", prog_who[i], srv_who[j], prog_wait[i], srv_wait[j])
                        pair_at = prog_from[i]
                    }
                }
                if (best) { printf "starved: %s to run, together %.1f, at %d ms\n", pair, best, pair_at; exit 0 }
            }
            if (worst) { printf "starved: %s waited %.1f ms to run, at %d ms\n", who, worst, at; exit 0 }
            if (n_stolen) { printf "starved: the host took CPU time (steal of %s) at %d ms\n", stolen_cpus, stolen_at; exit 0 }
            printf "not starved: the longest wait to run was %.1f ms (%s)\n", longest, longest_who
            exit 1
        }' "$1"
}

# A peer beside the program in play(): a plain player of the same pattern
# into a sink of its own, recorded too, so that a fault in the program's
# recording can be set beside what the peer suffered at the same time. Set
# by peer_setup; empty, play() plays the program alone.
peer_player=()
peer_name=
peer_broke_with=0  # set by peer_verdict, read by play

# The peer of this server: pacat (PulseAudio) or pw-play (PipeWire) at 30 ms
# of latency, the program's lead, playing tone_synth's pattern into the sink
# `peer`: peer_setup CYCLES
peer_setup() {
    tone_synth_file=$work/peer-pattern.raw
    "$tone_synth" --cycles "$1" --lead-in-ms 0 "$tone_synth_file" || return 1
    sink_add peer || return 1
    if [ "$SOUND_SERVER" = pipewire ]; then
        sox -q -t raw -r 48000 -e signed -b 16 -c 1 "$tone_synth_file" "$work/peer-pattern.wav" || return 1
        peer_name="pw-play --latency=30ms"
        peer_player=(pw-play --target peer --latency=30ms "$work/peer-pattern.wav")
    else
        peer_name="pacat --latency-msec=30"
        peer_player=(pacat --playback --raw --format=s16le --rate=48000 --channels=1 --latency-msec=30
                     -d peer "$tone_synth_file")
    fi
}

# The peer's recording set beside the program's: its verdict, and, if the
# program's recording has a fault at FAULT_MS (ms from its first sound; -1
# if tone_scan gave no time), whether the peer broke within 500 ms of the
# same moment (both players start together; their first sounds come within
# a few tens of ms of each other). A fault of the peer's within 150 ms of
# the program's sets peer_broke_with: a plain player at the program's lead
# broke with it, so the machine did not give sound its time then, whether
# or not the watch saw a thread wait (on Debian 13 with every core busy,
# both broke at the same tone with the server's longest wait 9.2 ms, under
# the watch's 10): peer_verdict FAULT_MS
peer_verdict() {
    local said status first near end_ms
    # The peer is ended just after the program and may break as it goes:
    # what it played in its last 150 ms is not judged.
    end_ms=$(($(tone_list last "$work/peer.raw") - 150))
    said=$("$tone_scan" --cycles 3 --to-ms "$end_ms" "$work/peer.raw" 2>&1)
    status=$?
    first=$(first_sound_ms "$work/peer.raw")
    if [ "$status" -eq 0 ]; then
        echo "peer ($peer_name): whole, $(tail -n 1 <<<"$said")"
    else
        echo "peer ($peer_name): broke, $(tail -n 1 <<<"$said"); in ms from its first sound, $(
            peer_faults "$first" "$end_ms" -1)"
    fi
    peer_broke_with=0
    [ "$1" = none ] && return 0
    near=$(peer_faults "$first" "$end_ms" "$1")
    if [ -n "$near" ]; then
        echo "the peer broke near the program's fault ($1 ms from the first sound): $near"
        local nearest
        nearest=$(sed -n 's/.* at \(-\{0,1\}[0-9]*\) ms$/\1/p' <<<"$near")
        if [ "$1" != -1 ] && [ -n "$nearest" ] && [ $((nearest - $1)) -le 150 ] && [ $(($1 - nearest)) -le 150 ]; then
            peer_broke_with=1
        fi
    else
        echo "the peer played clean near the program's fault ($1 ms from the first sound)"
    fi
}

# The peer's faults before END_MS of its recording within 500 ms of AT_MS
# (every one if AT_MS is -1), in ms from its first sound FIRST_MS: how many,
# from when to when, and the one nearest AT_MS: peer_faults FIRST_MS END_MS AT_MS
peer_faults() {
    tone_list faults "$work/peer.raw" | awk -v f="$1" -v end="$2" -v at="$3" '
        NF && $1 < end && (at < 0 || ($1 - f >= at - 500 && $1 - f <= at + 500)) {
            t = $1 - f
            if (!n++) from = t
            to = t
            d = at < 0 ? n : (t > at ? t - at : at - t)
            if (n == 1 || d < best) { best = d; nearest = sprintf("%s at %.0f ms", substr($0, index($0, " ") + 1), t) }
        }
        END { if (n) printf "%d faults from %.0f to %.0f ms, %s %s", n, from, to, at < 0 ? "the first" : "the nearest", nearest }'
}

# The watch over a recording of $work/rec.raw: watch_start PID RECORDER...
# has sched_watch watch the program PID, the server and the recorders into
# $work/sched, from watch_at ms into the recording; watch_end ends it. play
# uses it, and so does every case that records a scenario it cannot play
# again: scan_watched SCAN_ARGS... FILE ends the watch, scans FILE, and when
# it fails says whether one of them was starved near the fault. Such a case
# fails either way, and when one was starved it is marked spoiled: e2e.sh
# runs it again, once (with a nice-10 busy loop on every core, e2e_restart
# failed once in 10 runs of the suite on a rest 50 ms long, the program
# having waited 18 ms to run just after it).
spoiled=0  # set by the checks whose fault a starvation explains; read by check and e2e.sh
watch_pid=
watch_at=0
watch_start() {
    # shellcheck disable=SC2046  # one pid a word
    "$sched_watch" 5 30 "$1" $(server_pids) "${@:2}" >"$work/sched" &
    watch_pid=$!
    started_pids+=($watch_pid)
    watch_at=$(recorded_ms "$work/rec.raw")
}
watch_end() {
    end_pid "$watch_pid"
    watch_pid=
}
scan_watched() {
    [ -z "$watch_pid" ] || watch_end
    "$tone_scan" "$@" 2>"$work/scan.err" && return 0
    cat "$work/scan.err" >&2
    starved_near_fault "$work/sched" "$(tail -n 1 "$work/scan.err")" "$watch_at" && spoiled=1
    return 1
}

# Whether a second recording of the same sink, FILE, passes tone_scan with
# SCAN_ARGS where the first failed (play says why that clears the program):
# second_heard_whole FILE SCAN_ARGS...
second_heard_whole() {
    local file=$1
    shift
    if "$tone_scan" "$@" "$file" >/dev/null 2>"$work/scan2.err"; then
        echo "the second recorder heard it whole: the fault is the first recorder's"
        return 0
    fi
    echo "the second recorder heard it broken too: $(tail -n 1 "$work/scan2.err")"
    return 1
}

# Plays for SECONDS into a fresh recording and scans it: play SECONDS SCAN_ARGS -- COMMAND...
# A recording that fails while the program, the server or the recorder was
# starved of the CPU tells nothing of the program: it is made again, once.
# On PipeWire a second recorder (parec, through pipewire-pulse) records the
# same sink: each recorder is a client of the graph that loses a period its
# own thread is late to take (record.sh), and with a busy loop on every
# core one recording lost a period (a tone 31 ms short, and the rest after
# it 10 ms long) with the program waiting at most 6.7 ms to run, its data
# thread's lead a period. What the program hands the graph reaches both
# recorders alike (on PipeWire 1.4 at 2048 frames, a period the program
# missed was in both), so a recording the second recorder heard whole
# passes. With a peer (peer_setup), the peer plays beside it and its
# verdict is printed each time.
play() {
    local seconds=$1
    shift
    local scan_args=()
    while [ "$1" != -- ]; do scan_args+=("$1"); shift; done
    shift
    local attempt pid said status recorder fault_ms peer_pid= second=
    for attempt in 1 2; do
        record_start "$work/rec.raw" || return 1
        recorder=$record_pid
        if [ "$SOUND_SERVER" = pipewire ]; then
            record_parec_start "$work/rec2.raw" || return 1
            second=$record_pid
        fi
        if [ ${#peer_player[@]} -gt 0 ]; then
            record_start "$work/peer.raw" peer || return 1
        fi
        spawn "$@"
        pid=${started_pids[-1]}
        if [ ${#peer_player[@]} -gt 0 ]; then
            "${peer_player[@]}" 2>"$work/peer.err" &
            peer_pid=$!
            started_pids+=($peer_pid)
            # What spawn does for the program: a desktop grants the same to every PipeWire client.
            if [ "$realtime_how" = sudo ] && [ "$SOUND_SERVER" = pipewire ]; then
                grant_like_rtkit $peer_pid pw-play &
                started_pids+=($!)
            fi
        fi
        watch_start "$pid" "$recorder" $second
        sleep "$seconds"
        if ! kill -0 $pid 2>/dev/null; then
            echo "the program ended by itself" >&2
            watch_end
            return 1
        fi
        kill $pid
        wait $pid 2>/dev/null
        end_pid "$peer_pid"
        watch_end
        sleep 0.2
        record_stop
        awk '$1 == "longest" { printf "longest wait to run: %.1f ms (%s)\n", $3, $2 }' "$work/sched"
        "$tone_scan" "${scan_args[@]}" "$work/rec.raw" 2>"$work/scan.err"
        status=$?
        cat "$work/scan.err" >&2
        said=$(tail -n 1 "$work/scan.err")
        if [ "$status" -ne 0 ] && [ -n "$second" ] && second_heard_whole "$work/rec2.raw" "${scan_args[@]}"; then
            status=0
        fi
        if [ ${#peer_player[@]} -gt 0 ]; then
            fault_ms=none
            if [ "$status" -ne 0 ]; then
                fault_ms=$(sed -n 's/.*(\([0-9.]*\) ms into the recording.*/\1/p' <<<"$said")
                fault_ms=$(awk -v at="${fault_ms:--1}" -v f="$(first_sound_ms "$work/rec.raw")" \
                    'BEGIN { printf "%d", at < 0 ? -1 : at - f }')
            fi
            peer_verdict "$fault_ms"
        fi
        [ "$status" -eq 0 ] && return 0
        if [ "$peer_broke_with" = 1 ]; then
            echo "starved: the peer broke with the program"
        else
            starved_near_fault "$work/sched" "$said" "$watch_at" || return 1
        fi
        [ "$attempt" -eq 1 ] && echo "recording again, once"
    done
    # Starved both times: the case tells nothing of the program, and runs again (e2e.sh).
    spoiled=1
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

# A recording's pieces as harness/tone_list.py reads them: tone_list COMMAND FILE
tone_list() {
    python3 "$harness_dir/tone_list.py" "$tone_scan" "$@"
}

# Whole tones, whole rests and the cycle of a recording, whatever its faults.
tone_figures() {
    tone_list figures "$1"
}

# When the first sound of a recording began, in ms from its start; 99999 if silent.
first_sound_ms() {
    tone_list first "$1"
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
    start_ms=$(tone_list last-stall "$1")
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

# Sends SIGNAL to every PID and prints the CLOCK_MONOTONIC ns just before,
# the clock of record_stamped_start's stamps: signal_now SIGNAL PID...
signal_now() {
    python3 -S -c 'import os, signal, sys, time
sig = getattr(signal, "SIG" + sys.argv[1])
print(time.monotonic_ns())
for pid in sys.argv[2:]:
    os.kill(int(pid), sig)' "$@"
}

# Starts the server again with its keeper and a fresh recording of
# $work/rec.raw: sets up (ns, just before the start) and recording (ns, once
# the recording runs), which sound_back_ms takes.
server_back() {
    up=$(date +%s%N)
    server_start || return 1
    keeper_start
    record_start "$work/rec.raw" || return 1
    recording=$(date +%s%N)
}
