#!/usr/bin/env bash
# The cost of the connection-event hooks as callers live with them: armed
# once by `brenquil setup` and left armed. An unsigned program's loopback
# connect, accept and close loop (connloop cycle) runs several times with
# the hooks armed, then several times after `brenquil clean` disarmed them,
# block after block; the first run of each block is left out. Prints the
# median time a round of each and their ratio. Needs root and a build with
# tests.
#
# usage: bench/events/armed-once.sh [options]
#   --build DIR    build tree (default build)
#   --blocks N     armed and disarmed blocks (default 20)
#   --runs N       timed runs per block (default 4)
#   --rounds N     rounds per run (default 5000)
#   --cpu N        run the loop on CPU N only (default 3)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build
blocks=20
runs=4
rounds=5000
cpu=3
while [ $# -gt 0 ]; do
    case $1 in
    --build) build=$2; shift 2 ;;
    --blocks) blocks=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --cpu) cpu=$2; shift 2 ;;
    *) echo "bench/events/armed-once.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
brenquil=$(readlink -f "$build/bin/brenquil")
work=$(mktemp -d /tmp/brenquil-armed-once.XXXXXX)
exploiter=armed-once-$$
cleanup() {
    BRENQUIL_CONFIG=$work/brenquil.conf "$brenquil" clean -id "$exploiter" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -m 0700 "$work/cache"
# The loop is unsigned; the signed program only gives the hooks a name.
cp "$build/tests/helpers/connloop" "$work/armed-once-loop"
cp "$build/tests/helpers/sockholder" "$work/armed-once-signed"
cat >"$work/brenquil.conf" <<CONF
brenquil.cache_dir = $work/cache/
brenquil.events = on
CONF
export BRENQUIL_CONFIG=$work/brenquil.conf
cat >"$work/input.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<QelCli>
  <NetConfig><Protocol protocol="tcp" version="4"/><ConnectionStatus value="all"/></NetConfig>
  <NetSignatures>
    <NetSignature guid="armed-once" name="$work/armed-once-signed" size="$(stat -c %s "$work/armed-once-signed")"/>
  </NetSignatures>
</QelCli>
XML

round() { taskset -c "$cpu" "$work/armed-once-loop" cycle "$rounds" | sed -n 's/^ns=//p'; }
: >"$work/times"
for _ in $(seq "$blocks"); do
    "$brenquil" setup -id "$exploiter" -i "$work/input.xml"
    ls -d /sys/fs/bpf/brenquil/"$exploiter"@*/events_ring >/dev/null 2>&1 || { echo "armed-once: the hooks were not armed" >&2; exit 1; }
    round >/dev/null
    for _ in $(seq "$runs"); do echo "armed $(round)" >>"$work/times"; done
    "$brenquil" clean -id "$exploiter"
    round >/dev/null
    for _ in $(seq "$runs"); do echo "disarmed $(round)" >>"$work/times"; done
done
median() { awk -v k="$1" -v r="$rounds" '$1 == k { print $2 / r }' "$work/times" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
armed=$(median armed)
disarmed=$(median disarmed)
awk -v a="$armed" -v d="$disarmed" -v b="$blocks" -v n="$runs" -v r="$rounds" 'BEGIN {
    printf "armed-once blocks=%d runs=%d rounds=%d median ns/round: disarmed=%.0f armed=%.0f ratio=%.4f\n", b, n, r, d, a, a / d }'
