# SPDX-License-Identifier: MIT
# Every core busy with normal-priority loops: the pace holds.
# Every core busy with normal-priority loops that end by themselves.
for i in $(seq "$(nproc)"); do
    spawn timeout 30 sh -c 'while :; do :; done'
done
check "the pace holds with every core busy" play 8.4 --cycles 3 -- sh -c 'exec "$0" >/dev/null' "$kelvoran"
