# SPDX-License-Identifier: MIT
# The cases' checks and the verdict e2e.sh gives: check, fail_case, skip and
# the flags they set; sourced by e2e.sh.

failed=0  # set by fail_case; e2e.sh exits with it
judged_fault=0  # set by fail_case for a fault no starvation explains; read by e2e.sh
spoiled=0  # set by the checks whose fault a starvation explains; read by check and e2e.sh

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

skip() {
    echo "skipped: $1"
    exit 77
}
