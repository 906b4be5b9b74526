# SPDX-License-Identifier: MIT
# Real-time priority for the private server, its recorder and the program,
# as rtkit grants it on a desktop; sourced by harness.sh.

# A desktop's PipeWire server and every client that asks run their data
# threads at real-time priority (rtkit grants it there); a capture stream
# loses whole graph periods when its client is late, so a private server and
# recorder without it would put their own dropouts into the recording. A
# starved program is what the tests measure, never a starved server or
# recorder. Root (CAP_SYS_NICE) and a user with an RLIMIT_RTPRIO have it
# themselves; for a user with sudo, root sets the policy of the process that
# then becomes the server or recorder, which stays the user's own.
realtime_how=  # chrt, sudo or none; written by realtime_possible, read by as_realtime
realtime_possible() {
    if [ -z "$realtime_how" ]; then
        realtime_how=none
        if chrt -f 20 true 2>/dev/null; then
            realtime_how=chrt
        elif command -v sudo >/dev/null && sudo -n -l chrt </dev/null >/dev/null 2>&1; then
            realtime_how=sudo
        fi
    fi
    [ "$realtime_how" != none ]
}

# Replaces this (sub)shell with COMMAND, at real-time priority where this user
# may: ( as_realtime COMMAND... ) &
as_realtime() {
    realtime_possible || exec "$@"
    case $realtime_how in
    chrt) exec chrt -f 20 "$@" ;;
    sudo) sudo -n chrt -f -p 20 "$BASHPID" </dev/null >/dev/null 2>&1; exec "$@" ;;
    esac
}

# On a desktop rtkit grants what a sound server, or the program's own
# PipeWire client, asks for and cannot take itself: real-time priority for the
# threads that must keep up with the sound (PipeWire's data thread, which hands
# over a buffer within every graph period; PulseAudio's sink threads), and
# nice -11 for the main thread. Root and a user with an RLIMIT_RTPRIO get them
# without asking. For a user with sudo there is no rtkit here, so root grants
# the same from outside to every thread of PID, once PID runs NAME, until it
# ends; it forks only to grant: grant_like_rtkit PID NAME (in the background)
grant_like_rtkit() {
    local task tid name granted=" " tick
    exec {tick}<> <(:)  # a pipe that never has data: read -t waits without a fork
    while kill -0 "$1" 2>/dev/null; do
        name=
        read -r name <"/proc/$1/comm" 2>/dev/null
        if [ "$name" = "$2" ]; then
            for task in /proc/"$1"/task/*; do
                tid=${task##*/}
                case $granted in *" $tid "*) continue ;; esac
                if [ "$tid" = "$1" ]; then
                    sudo -n renice -n -11 -p "$tid" </dev/null >/dev/null 2>&1
                else
                    sudo -n chrt -f -p 20 "$tid" </dev/null >/dev/null 2>&1
                fi
                granted="$granted$tid "
            done
        fi
        read -r -t 0.1 -u "$tick"
    done
}
