# SPDX-License-Identifier: MIT
# The starvation verdict: whether a thread on the sound's way was starved
# near a fault, and the watch that measures it; sourced by e2e.sh.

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
watch_pid=  # set by watch_start, cleared by watch_end; read by scan_watched
watch_at=0  # set by watch_start; read by play, scan_watched and the cases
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
