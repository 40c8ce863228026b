#!/usr/bin/env bash
# What a refused connection-events program costs a snapshot: one
# installation with the events off, one with them on on a host whose policy
# refused their hooks (a seccomp filter that makes no links, under which
# the refusal is first met and remembered), each signing a socket holder of
# its own; their snapshots run in turns and the medians are compared. Needs
# root and a build with tests.
#
# usage: bench/events/refused.sh [options]
#   --build DIR    build tree (default build)
#   --runs N       snapshots of each installation (default 200)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build
runs=200
while [ $# -gt 0 ]; do
    case $1 in
    --build) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "bench/events/refused.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
brenquil=$(readlink -f "$build/bin/brenquil")
nobpf=$(readlink -f "$build/tests/helpers/nobpf")
work=$(mktemp -d /tmp/brenquil-refused.XXXXXX)
holder_pid=
cleanup() {
    [ -z "$holder_pid" ] || kill "$holder_pid" 2>/dev/null || true
    for kind in off refused; do
        BRENQUIL_CONFIG=$work/$kind.conf "$brenquil" clean -id "refused-$kind-$$" >/dev/null 2>&1 || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

cp "$build/tests/helpers/sockholder" "$work/refused-signed-$$"
sleep 3600 | "$work/refused-signed-$$" >/dev/null &
holder_pid=$!
cat >"$work/input.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<QelCli>
  <NetSignatures>
    <NetSignature guid="refused" name="$work/refused-signed-$$" size="0"/>
  </NetSignatures>
</QelCli>
XML
for kind in off refused; do
    mkdir -m 0700 "$work/cache-$kind"
    printf 'brenquil.cache_dir = %s/cache-%s/\n' "$work" "$kind" >"$work/$kind.conf"
    BRENQUIL_CONFIG=$work/$kind.conf "$brenquil" setup -id "refused-$kind-$$" -i "$work/input.xml"
done
echo "brenquil.events = on" >>"$work/refused.conf"
# BPF_LINK_CREATE (28) refused: the hooks cannot be attached.
BRENQUIL_CONFIG=$work/refused.conf "$nobpf" --command 28 "$brenquil" snapshot -id "refused-refused-$$"

now() { date +%s%N; }
: >"$work/times"
for _ in $(seq "$runs"); do
    for kind in off refused; do
        start=$(now)
        BRENQUIL_CONFIG=$work/$kind.conf "$brenquil" snapshot -id "refused-$kind-$$"
        echo "$kind $(($(now) - start))" >>"$work/times"
    done
done
median() { awk -v k="$1" '$1 == k { print $2 }' "$work/times" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
off=$(median off)
refused=$(median refused)
awk -v o="$off" -v r="$refused" -v n="$runs" 'BEGIN {
    printf "refused runs=%d median us/snapshot: events off=%.0f events on, refused=%.0f ratio=%.3f\n", n, o / 1000, r / 1000, r / o }'
