#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# End-to-end checks of the real program making real sound into a private
# sound server (harness/), measured from the recording by tone_scan.
#
#   e2e.sh KELVORAN TONE_SCAN SCENARIO
#
# Each scenario is cases/SCENARIO.sh, run in this shell with the harness and
# lib/'s checks and helpers sourced and, unless it starts one itself or needs
# none, the server started. SOUND_SERVER=pipewire runs it on a private
# PipeWire instead of PulseAudio (quantum and offpace need it). Each prints
# its measured figures and one FAIL line per failed check; a case that
# cannot run here exits 77; one whose every fault a starved thread explains
# (lib/starvation.sh: scan_watched) runs again, once, and exits 77 if
# spoiled again. With KELVORAN_E2E_KEEP set to a folder, a failed case's
# work folder (recordings, sched_watch's report, logs) is moved into it.
set -u
kelvoran=$1 tone_scan=$2 scenario=$3
program_given=$1  # kelvoran may become a launcher in the work folder (lib/wine.sh)
sched_watch=$(dirname "$tone_scan")/sched_watch  # built beside it
tone_synth=$(dirname "$tone_scan")/tone_synth    # the same
here=$(cd "$(dirname "$0")" && pwd)
case_file=$here/cases/$scenario.sh
[ -f "$case_file" ] || { echo "unknown scenario $scenario" >&2; exit 2; }
work=$(mktemp -d /tmp/kelvoran-e2e.XXXXXX)
. "$here/../../harness/harness.sh"
# The cases' checks and helpers, sourced after the harness, with kelvoran,
# tone_scan, sched_watch and work set.
lib_dir=$here/lib  # read below, and by stream_is_own and signal_now
. "$lib_dir/checks.sh"
. "$lib_dir/starvation.sh"
. "$lib_dir/peer.sh"
. "$lib_dir/play.sh"
. "$lib_dir/stream_identity.sh"
. "$lib_dir/helpers.sh"
case $kelvoran in
*.exe) . "$lib_dir/wine.sh" ;;
esac
finish() {
    local status=$?
    cleanup
    if [ "$status" -ne 0 ] && [ "$status" -ne 77 ] && [ -n "${KELVORAN_E2E_KEEP:-}" ] &&
        mkdir -p "$KELVORAN_E2E_KEEP" && mv "$work" "$KELVORAN_E2E_KEEP/"; then
        echo "work folder kept: $KELVORAN_E2E_KEEP/${work##*/}" >&2
    fi
    rm -rf "$work"
    # A case whose every fault a measured starvation explains tells nothing
    # of the program: it runs again, once, and spoiled again it is not
    # judged (on CI, with every core busy, the server's real-time sink
    # thread waited 87 ms to run: the host had taken the CPUs).
    if [ "$status" -ne 0 ] && [ "$status" -ne 77 ] && [ "$spoiled" = 1 ] && [ "$judged_fault" = 0 ]; then
        if [ -z "${KELVORAN_E2E_AGAIN:-}" ]; then
            echo "spoiled by starvation: the case runs again, once"
            KELVORAN_E2E_AGAIN=1 "$here/e2e.sh" "$program_given" "$tone_scan" "$scenario"
            status=$?
        else
            echo "spoiled by starvation again: this machine gave the sound too little CPU time to judge the program; not judged"
            status=77
        fi
    fi
    exit "$status"
}
trap finish EXIT
# A home of its own, so that no user's ALSA or PulseAudio settings take part.
export HOME="$work/home"
mkdir -p "$HOME"

# What the recording of a PipeWire server without real-time priority shows
# under load is the server's starvation, not the program's.
if [ "$SOUND_SERVER" = pipewire ] && ! realtime_possible; then
    skip "this user cannot run the private PipeWire server at real-time priority (root, sudo without a password or an RLIMIT_RTPRIO would do)"
fi
case $scenario in
clockless | late | loopback) ;;  # they start a server themselves, or need none
*) server_start || exit 1 ;;
esac
. "$case_file"
exit $failed
