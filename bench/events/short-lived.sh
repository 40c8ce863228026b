#!/usr/bin/env bash
# Short-lived connections between snapshots: a signed program makes N TCP
# connections to a listener of its own, each held MS milliseconds, first in
# the root network namespace and then in a new one, while a snapshot runs
# once a second; after one last snapshot the report must hold a record of
# the listener and of both ends of every connection. Then, for scale, the
# time of a snapshot that drains and merges 2 x N2 + 1 events (records keep
# one per key: the clients' ports come round again), beside the second
# snapshot of signed holders of N2 connections in all.
# Needs root (BPF, cgroup v2, unshare) and a build with tests.
#
# usage: bench/events/short-lived.sh [--build DIR] [--connections N] [--ms MS] [--drain N2]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build
count=100
ms=20
drain=50000
while [ $# -gt 0 ]; do
    case $1 in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --connections) count=$2; shift 2 ;;
    --ms) ms=$2; shift 2 ;;
    --drain) drain=$2; shift 2 ;;
    *) echo "short-lived.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
brenquil=$build/bin/brenquil
tmp=$(mktemp -d /tmp/brenquil-events.XXXXXX)
holder_pid=
cleanup() {
    # shellcheck disable=SC2086 # a list of pids
    [ -z "$holder_pid" ] || kill $holder_pid 2>/dev/null || true
    for id in short drain holder; do "$brenquil" clean -id "$id" >/dev/null 2>&1 || true; done
    rm -rf "$tmp"
}
trap cleanup EXIT
chmod 0755 "$tmp"
mkdir -m 0700 "$tmp/cache"
cp "$build/tests/helpers/connloop" "$build/tests/helpers/sockholder" "$tmp/"
printf 'brenquil.cache_dir = %s/cache/\nbrenquil.events = on\n' "$tmp" >"$tmp/brenquil.conf"
export BRENQUIL_CONFIG=$tmp/brenquil.conf
for program in connloop sockholder; do
    printf '<QelCli><NetSignatures><NetSignature guid="g" name="%s/%s"/></NetSignatures></QelCli>\n' \
        "$tmp" "$program" >"$tmp/$program.xml"
done

"$brenquil" setup -id short -i "$tmp/connloop.xml"
seconds=$(((2 * count * ms) / 1000 + 3))
(for _ in $(seq 1 "$seconds"); do "$brenquil" snapshot -id short; sleep 1; done) &
snapshots=$!
"$tmp/connloop" self "$count" "$ms" >"$tmp/root.out"
unshare --net sh -c 'ip link set lo up && exec "$0" self "$1" "$2"' "$tmp/connloop" "$count" "$ms" >"$tmp/ns.out"
wait "$snapshots"
"$brenquil" snapshot -id short
"$brenquil" report -id short -o "$tmp/report.xml"
ok=1
for where in root ns; do
    pid=$(sed -n 's/^pid=//p' "$tmp/$where.out")
    sockets=$(($(grep -c '' "$tmp/$where.out") - 1))
    records=$(grep -c "Pid=\"$pid\"" "$tmp/report.xml" || true)
    echo "short-lived, $where namespace: $count connections of $ms ms, $records records of $sockets sockets"
    [ "$records" -eq "$sockets" ] || ok=0
done

"$brenquil" setup -id drain -i "$tmp/connloop.xml"
"$tmp/connloop" self "$drain" 0 >/dev/null
start=$(date +%s%N)
"$brenquil" snapshot -id drain
drained=$((($(date +%s%N) - start) / 1000000))
"$brenquil" report -id drain -o "$tmp/drain.xml"
echo "drain: snapshot with $((2 * drain + 1)) closed connections: ${drained} ms, $(grep -c '<NetRecord ' "$tmp/drain.xml") records"

# As many sockets, held by signed holders of at most 9,990 connections each
# (a process's descriptor limit).
left=$drain
sockets=0
while [ "$left" -gt 0 ]; do
    n=$((left < 9990 ? left : 9990))
    "$tmp/sockholder" --connections "$n" </dev/zero >"$tmp/holder.$left.out" &
    holder_pid="$holder_pid $!"
    for _ in $(seq 100); do [ -s "$tmp/holder.$left.out" ] && break; sleep 0.1; done
    sockets=$((sockets + 2 * n + 1))
    left=$((left - n))
done
"$brenquil" setup -id holder -i "$tmp/sockholder.xml"
"$brenquil" snapshot -id holder
start=$(date +%s%N)
"$brenquil" snapshot -id holder
scanned=$((($(date +%s%N) - start) / 1000000))
echo "scan: second snapshot of signed holders of $sockets sockets: ${scanned} ms"
echo "goal short-lived: every connection recorded: $([ "$ok" = 1 ] && echo met || echo missed)"
echo "goal drain: drain and merge <= scan of as many sockets: $([ "$drained" -le "$scanned" ] && echo met || echo missed) ($drained vs $scanned ms)"
