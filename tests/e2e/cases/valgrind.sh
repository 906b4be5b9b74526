# SPDX-License-Identifier: MIT
# No memory errors under valgrind.
spawn valgrind --log-file="$work/valgrind.log" "$kelvoran"
pid=${started_pids[-1]}
sleep 6
check "runs under valgrind" kill -0 $pid
kill -TERM $pid
wait $pid 2>/dev/null
check "no memory errors" grep -q 'ERROR SUMMARY: 0 errors' "$work/valgrind.log"
grep 'ERROR SUMMARY' "$work/valgrind.log"
