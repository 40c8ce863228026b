#!/usr/bin/env bash
# What many exploiters with connection events on cost the host beside one:
# they share one set of hooks, so an unsigned program's loopback connect,
# accept and close loop (connloop cycle) should pay the same with 20 armed
# as with 1. Block after block, N exploiters (each signing a program of
# its own) are armed by `brenquil setup` and the loop runs several times,
# then all but one are cleaned and it runs again; the first run of each
# block is left out. Prints the median time a round of each, their ratio,
# and the kernel memory of the events' maps with N armed (bpftool's
# memlock: each exploiter's ring and counters, and the shared maps).
# Needs root and a build with tests.
#
# usage: bench/events/many.sh [options]
#   --build DIR    build tree (default build)
#   --exploiters N armed in the "many" runs (default 20)
#   --blocks N     blocks of many and one (default 10)
#   --runs N       timed runs per block (default 4)
#   --rounds N     rounds per run (default 5000)
#   --ring KIB     brenquil.events_ring_kib of every exploiter (default: the default)
#   --cpu N        run the loop on CPU N only (default 3)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build
many=20
blocks=10
runs=4
rounds=5000
ring=
cpu=3
while [ $# -gt 0 ]; do
    case $1 in
    --build) build=$2; shift 2 ;;
    --exploiters) many=$2; shift 2 ;;
    --blocks) blocks=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --ring) ring=$2; shift 2 ;;
    --cpu) cpu=$2; shift 2 ;;
    *) echo "bench/events/many.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
brenquil=$(readlink -f "$build/bin/brenquil")
work=$(mktemp -d /tmp/brenquil-many.XXXXXX)
cleanup() {
    for i in $(seq "$many"); do
        BRENQUIL_CONFIG=$work/brenquil.conf "$brenquil" clean -id "many-$$-$i" >/dev/null 2>&1 || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -m 0700 "$work/cache"
cp "$build/tests/helpers/connloop" "$work/many-loop"
cat >"$work/brenquil.conf" <<CONF
brenquil.cache_dir = $work/cache/
brenquil.events = on
${ring:+brenquil.events_ring_kib = $ring}
CONF
export BRENQUIL_CONFIG=$work/brenquil.conf
# Each exploiter signs a program of its own, which never runs: the hooks
# only get its name.
for i in $(seq "$many"); do
    cp "$build/tests/helpers/sockholder" "$work/many-signed-$i"
    cat >"$work/input-$i.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<QelCli>
  <NetConfig><Protocol protocol="tcp" version="4"/><ConnectionStatus value="all"/></NetConfig>
  <NetSignatures>
    <NetSignature guid="many-$i" name="$work/many-signed-$i"/>
  </NetSignatures>
</QelCli>
XML
done

armed() { ls -d /sys/fs/bpf/brenquil/many-$$-*@*/events_ring 2>/dev/null | wc -l; }
memory() {
    bpftool map show -j | python3 -c '
import json, sys
maps = json.load(sys.stdin)
own = ("brenquil_ring", "brenquil_count")
shared = ("member_names", "member_inodes", "member_control", "member_rings", "member_counter",
          "starts", "brenquil_member", "brenquil_listen")
ring = sorted(m.get("bytes_memlock", 0) for m in maps if m.get("name") == "brenquil_ring")
counters = sorted(m.get("bytes_memlock", 0) for m in maps if m.get("name") == "brenquil_count")
common = sum(m.get("bytes_memlock", 0) for m in maps if m.get("name") in shared)
print("kernel memory: %d rings of %d bytes, %d counters of %d bytes; shared maps %d bytes; total %d bytes" % (
    len(ring), ring[-1] if ring else 0, len(counters), counters[-1] if counters else 0, common,
    sum(ring) + sum(counters) + common))'
}
round() { taskset -c "$cpu" "$work/many-loop" cycle "$rounds" | sed -n 's/^ns=//p'; }
: >"$work/times"
for block in $(seq "$blocks"); do
    for i in $(seq "$many"); do "$brenquil" setup -id "many-$$-$i" -i "$work/input-$i.xml"; done
    [ "$(armed)" -eq "$many" ] || { echo "many: $(armed) of $many exploiters armed" >&2; exit 1; }
    [ "$block" -eq 1 ] && memory
    round >/dev/null
    for _ in $(seq "$runs"); do echo "many $(round)" >>"$work/times"; done
    for i in $(seq 2 "$many"); do "$brenquil" clean -id "many-$$-$i"; done
    [ "$(armed)" -eq 1 ] || { echo "many: $(armed) exploiters armed, not 1" >&2; exit 1; }
    round >/dev/null
    for _ in $(seq "$runs"); do echo "one $(round)" >>"$work/times"; done
done
median() { awk -v k="$1" -v r="$rounds" '$1 == k { print $2 / r }' "$work/times" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
m=$(median many)
o=$(median one)
awk -v m="$m" -v o="$o" -v e="$many" -v b="$blocks" -v n="$runs" -v r="$rounds" 'BEGIN {
    printf "many exploiters=%d blocks=%d runs=%d rounds=%d median ns/round: one armed=%.0f %d armed=%.0f ratio=%.4f\n", e, b, n, r, o, e, m, m / o }'
