# SPDX-License-Identifier: MIT
# Arguments, however odd, change nothing.
check "arguments change nothing" play 8.4 --cycles 3 -- sh -c 'exec "$0" --help -x 42 "" "two words" >/dev/null' \
    "$kelvoran"
