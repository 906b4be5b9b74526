# SPDX-License-Identifier: MIT
# Every core busy with normal-priority loops that end by themselves: the pace
# holds. A plain player of the same pattern plays beside the program into a
# sink of its own (peer_setup), so that a fault is set beside what the peer
# suffered at the same time; its verdict is printed each run, and a fault
# the peer shares (lib/peer.sh: peer_verdict) counts as the machine's.
peer_setup 5 || exit 1
for i in $(seq "$(nproc)"); do
    spawn timeout 30 sh -c 'while :; do :; done'
done
check "the pace holds with every core busy" play 8.4 --cycles 3 -- sh -c 'exec "$0" >/dev/null' "$kelvoran"
