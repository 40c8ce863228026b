#!/usr/bin/env bash
# Whole-process benchmark: `brenquil snapshot` against `ss -tanup`,
# `netstat -tanup` and `lsof -i -n -P` on loopback TCP connections held by
# helper processes, and `brenquil report` of many records, plain and
# compressed, against `gzip -6` of the same report text. Every comparison is
# timed side by side in one run: hyperfine goes over all the commands of a
# comparison in rounds, so that a burst of load elsewhere on the machine
# falls on all of them rather than on one.
#
# Snapshot shapes (the signed executable is the holder helper):
#   needle    unsigned copies of the holder keep the connections; the
#             signed holder keeps a few sockets of its own
#   haystack  signed holders keep all the connections
#   containers  the needle's background of unsigned connections, and 50
#             network namespaces (unshare --net, lo up), each with one signed
#             holder of 10 connections; timed beside the needle snapshot of
#             a copy of the holder in the root namespace (exploiter
#             "needle1"), ss -tanup, and ss -tanup run once per namespace
#             (nsenter --net), which is what a user would run today
# Per shape: setup with an input that signs the holder and selects every
# table and state, one snapshot that writes the records, then the timed
# snapshots. Each of them sees the same connections, so each one loads the
# records, merges and stores them all again: the second snapshot of a
# collection period, over and over.
#
# Report: make_records writes the records file once; before every timed
# report (which removes the file) a copy of it is put back in place.
#
# The installation is a scratch one: BRENQUIL_CONFIG names a file whose
# brenquil.cache_dir is a 0700 directory of the running user, and no
# QelTrace.properties lies beside it, so tracing is off.
#
# usage: bench/process/run.sh [options]
#   --build DIR         build tree with tests and bench (default
#                       $BRENQUIL_BENCH_BUILD, else build)
#   --connections N     connections per shape, 2 sockets each (default 9990);
#                       repeatable: needle and haystack at every size, and
#                       the ratio to ss at the largest size is held against
#                       the smallest; containers at the first size
#   --records N         records of the report file (default 100000)
#   --runs N            timed runs per command (default 10)
#   --rounds N          rounds the runs are spread over (default 5)
#   --memory-runs N     runs of /usr/bin/time -v per command (default 5)
#   --shape NAME        needle, haystack or containers; repeatable (default
#                       needle and haystack)
#   --namespaces N      namespaces of the containers shape (default 50)
#   --no-peers          leave out netstat and lsof (they are slow)
#   --no-snapshot       leave out the snapshot shapes
#   --no-report         leave out the report
#   --before DIR        build tree of an earlier version: its needle and
#                       haystack snapshots are timed beside, on the same
#                       cache, and the peak memory goal is to stay at or
#                       below it
#
# Prints per command the median time, the mean CPU time (user + system) and
# the median peak resident memory, time and memory also as ratios to the
# reference (ss for snapshots, gzip -6 for the report), then one line per
# goal saying whether it is met. hyperfine sends the commands' standard
# output to /dev/null. Needs hyperfine, ss, gzip, python3 and
# /usr/bin/time; the containers shape also unshare, nsenter, ip and root.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="${BRENQUIL_BENCH_BUILD:-$root/build}"
counts=()
before=""
records=100000
runs=10
rounds=5
memory_runs=5
namespaces=50
shapes=()
peers=1
do_snapshot=1
do_report=1

while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --connections) counts+=("$2"); shift 2 ;;
    --before) before=$(cd "$2" && pwd); shift 2 ;;
    --records) records=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --memory-runs) memory_runs=$2; shift 2 ;;
    --shape) shapes+=("$2"); shift 2 ;;
    --namespaces) namespaces=$2; shift 2 ;;
    --no-peers) peers=0; shift ;;
    --no-snapshot) do_snapshot=0; shift ;;
    --no-report) do_report=0; shift ;;
    -h | --help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
[ ${#shapes[@]} -gt 0 ] || shapes=(needle haystack)
[ ${#counts[@]} -gt 0 ] || counts=(9990)
[ -z "$before" ] || [ -x "$before/bin/brenquil" ] || { echo "run.sh: $before/bin/brenquil is missing" >&2; exit 2; }

brenquil="$build/bin/brenquil"
holder="$build/tests/helpers/sockholder"
scan="$build/bench/scan_once"
make_records="$build/bench/make_records"
# shellcheck source-path=SCRIPTDIR source=../scan/common.sh
. "$root/bench/scan/common.sh"
bench_start process "$brenquil" "$holder" "$scan" "$make_records" -- hyperfine ss gzip python3 /usr/bin/time
signed=$(realpath "$holder")
scratch_install
size=$(stat -c %s "$signed")
cat >"$tmp/input.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<QelCli>
  <NetConfig>
    <Protocol protocol="tcp" version="4"/>
    <Protocol protocol="tcp" version="6"/>
    <Protocol protocol="udp" version="4"/>
    <Protocol protocol="udp" version="6"/>
    <ConnectionStatus value="all"/>
  </NetConfig>
  <NetSignatures>
    <NetSignature guid="{5A1D0C3E-7B42-4F8A-9C11-2E6D8B0F4A77}" name="$signed" size="$size"/>
  </NetSignatures>
</QelCli>
XML

# Records in the cache of exploiter $1, counted in a report of a copy.
count_records() {
    rm -rf "$tmp/cache/count"
    cp -a "$tmp/cache/$1" "$tmp/cache/count"
    brenquil_ok report -id count -o "$tmp/count.xml"
    grep -c '<NetRecord ' "$tmp/count.xml" || true
    rm -rf "$tmp/cache/count" "$tmp/count.xml"
}

results="$tmp/results.txt"
: >"$results"

# measure GROUP SIZE PREPARE NAME COMMAND [NAME COMMAND...]: $rounds hyperfine
# runs over all the commands, then their peak memory; appends to $results
# the median of every command's times over all rounds.
measure() {
    local group=$1 count=$2 prepare=$3 i kib ms cpu round
    shift 3
    local names=() commands=() args=()
    while [ $# -gt 0 ]; do
        names+=("$1")
        commands+=("$2")
        args+=(--command-name "$1" "$2")
        shift 2
    done
    local prepare_args=()
    [ -z "$prepare" ] || prepare_args=(--prepare "$prepare")
    local per_round=$(((runs + rounds - 1) / rounds))
    [ "$per_round" -ge 2 ] || per_round=2
    for round in $(seq 1 "$rounds"); do
        echo "run.sh: $group, round $round of $rounds" >&2
        hyperfine -N --warmup 1 --runs "$per_round" "${prepare_args[@]}" \
            --export-json "$tmp/$group.$round.json" "${args[@]}" >&2
    done
    for i in "${!commands[@]}"; do
        # shellcheck disable=SC2086 # the command lines are split on purpose
        kib=$(peak_memory_kib "$prepare" ${commands[$i]})
        ms=$(hyperfine_median_ms "$i" "$tmp/$group".*.json)
        cpu=$(hyperfine_cpu_ms "$i" "$tmp/$group".*.json)
        printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$group" "$count" "${names[$i]}" "$ms" "$kib" "$cpu" >>"$results"
    done
}

# The containers shape: the needle's background, a holder in each of
# $namespaces new network namespaces, and a copy of the holder in the root
# namespace signed for exploiter needle1, whose snapshot is the needle
# snapshot of the same run.
containers() {
    local i pid
    for tool in unshare nsenter ip; do
        command -v "$tool" >/dev/null || { echo "run.sh: $tool is not installed" >&2; exit 2; }
    done
    start_many "$tmp/unsigned/sockholder" "${counts[0]}"
    mkdir -p "$tmp/needle1"
    cp "$holder" "$tmp/needle1/sockholder"
    start_holder few "$tmp/needle1/sockholder"
    sed "s|name=\"$signed\" size=\"$size\"|name=\"$tmp/needle1/sockholder\"|" "$tmp/input.xml" >"$tmp/needle1.xml"
    brenquil_ok setup -id needle1 -i "$tmp/needle1.xml"
    brenquil_ok snapshot -id needle1
    # ss once in the root namespace, then once in each container's.
    printf '#!/bin/sh\nss -tanup >/dev/null\n' >"$tmp/ss-each"
    for i in $(seq 1 "$namespaces"); do
        # shellcheck disable=SC2016 # $0 is the holder, for the inner shell
        start_holder "ns$i" unshare --net sh -c 'ip link set lo up && exec "$0" --connections 10' "$signed"
        pid=$(sed -n 's/^pid=\([0-9]*\).*/\1/p' "$tmp/ns$i.out")
        printf 'nsenter --net=/proc/%s/ns/net ss -tanup >/dev/null\n' "$pid" >>"$tmp/ss-each"
    done
    chmod 0755 "$tmp/ss-each"
    brenquil_ok setup -id containers -i "$tmp/input.xml"
    brenquil_ok snapshot -id containers
    echo "run.sh: containers: $(tcp_sockets) TCP sockets in the root namespace, $namespaces namespaces," \
        "$(count_records containers) records; needle1: $(count_records needle1) records" >&2
    measure containers "$(tcp_sockets)" "" \
        "brenquil snapshot" "$brenquil snapshot -id containers" \
        "brenquil needle" "$brenquil snapshot -id needle1" \
        "ss -tanup" "ss -tanup" \
        "ss each namespace" "$tmp/ss-each"
    echo "run.sh: containers: $(count_records containers) records after the timed snapshots" >&2
    stop_holders
}

if [ "$do_snapshot" = 1 ]; then
    mkdir -p "$tmp/unsigned"
    cp "$holder" "$tmp/unsigned/sockholder"
    for shape in "${shapes[@]}"; do
        if [ "$shape" = containers ]; then
            containers
            continue
        fi
        for connections in "${counts[@]}"; do
            # A cache of its own per size: no records of another size.
            id=$shape$connections
            start_shape "$shape" "$signed" "$tmp/unsigned/sockholder" "$connections"
            brenquil_ok setup -id "$id" -i "$tmp/input.xml"
            brenquil_ok snapshot -id "$id"
            echo "run.sh: $shape: $(tcp_sockets) TCP sockets, $(count_records "$id") records" >&2
            set -- "brenquil snapshot" "$brenquil snapshot -id $id"
            [ -z "$before" ] || set -- "$@" "before snapshot" "$before/bin/brenquil snapshot -id $id"
            set -- "$@" "scan_once" "$scan $signed" "ss -tanup" "ss -tanup"
            if [ "$peers" = 1 ]; then
                command -v netstat >/dev/null && set -- "$@" "netstat -tanup" "netstat -tanup"
                command -v lsof >/dev/null && set -- "$@" "lsof -i -n -P" "lsof -i -n -P"
            fi
            measure "$shape-$connections" "$(tcp_sockets)" "" "$@"
            echo "run.sh: $shape: $(count_records "$id") records after the timed snapshots" >&2
            stop_holders
        done
    done
fi

if [ "$do_report" = 1 ]; then
    brenquil_ok setup -id report -i "$tmp/input.xml"
    "$make_records" "$records" "$tmp/records.dat" >&2
    # The snapshot that wrote netstat.dat synced it to disk; so does the copy,
    # or the report's own sync of its output would wait for the copy's data.
    put_back="sh -c 'cp $tmp/records.dat $tmp/cache/report/netstat.dat && sync $tmp/cache/report/netstat.dat'"
    # The report's own text, which gzip compresses in the comparison.
    bash -c "$put_back"
    brenquil_ok report -id report -o "$tmp/report.xml"
    echo "run.sh: report text $(stat -c %s "$tmp/report.xml") bytes, $(grep -c '<NetRecord ' "$tmp/report.xml") records" >&2
    measure report "$records" "$put_back" \
        "brenquil report" "$brenquil report -id report -o $tmp/out.xml" \
        "brenquil report -zip" "$brenquil report -id report -zip -o $tmp/out.xml.gz" \
        "gzip -6" "gzip -6 -c $tmp/report.xml"
    # The compressed report holds the same text.
    bash -c "$put_back"
    brenquil_ok report -id report -zip -o "$tmp/out.xml.gz"
    gzip -dc "$tmp/out.xml.gz" | cmp -s - "$tmp/report.xml" ||
        { echo "run.sh: the compressed report differs from the plain one" >&2; exit 1; }
fi

python3 - "$results" <<'EOF'
import sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1]) if line.strip()]
def shape(group):
    return group.split("-")[0]
reference = {"needle": "ss -tanup", "haystack": "ss -tanup", "containers": "ss -tanup", "report": "gzip -6"}
# shape: [(command, time limit, memory limit, reference of the limits)], the
# limits as multiples of the reference
goals = {
    "needle": [("brenquil snapshot", 0.03, 1.0, "ss -tanup")],
    "haystack": [("brenquil snapshot", 0.25, 1.5, "ss -tanup")],
    "containers": [("brenquil snapshot", 1.5, None, "brenquil needle"),
                   ("brenquil snapshot", 0.5, None, "ss each namespace"),
                   ("brenquil snapshot", None, 1.0, "ss -tanup")],
    "report": [("brenquil report -zip", 1.2, None, "gzip -6")],
}
print("%-15s %8s  %-22s %10s %7s %10s %10s %7s" % (
    "group", "size", "command", "median ms", "x ref", "CPU ms", "peak KiB", "x ref"))
lines = []
ratios = {}
for group in dict.fromkeys(r[0] for r in rows):
    part = [r for r in rows if r[0] == group]
    ref = next(r for r in part if r[2] == reference[shape(group)])
    ref_ms, ref_kib = float(ref[3]), float(ref[4])
    for r in part:
        ms, kib, cpu = float(r[3]), float(r[4]), float(r[5])
        print("%-15s %8s  %-22s %10.1f %7.2f %10.1f %10.0f %7.2f" % (
            group, r[1], r[2][:22], ms, ms / ref_ms, cpu, kib, kib / ref_kib))
    for name, time_goal, memory_goal, against in goals[shape(group)]:
        mine = next(r for r in part if r[2] == name)
        base = next(r for r in part if r[2] == against)
        t, m = float(mine[3]) / float(base[3]), float(mine[4]) / float(base[4])
        if shape(group) in ("needle", "haystack"):
            ratios.setdefault(shape(group), []).append((int(mine[1]), t))
        if time_goal is not None:
            lines.append("%s: %s time <= %.2f x %s: %s (%.2f)" % (
                group, name, time_goal, against, "met" if t <= time_goal else "missed", t))
        if memory_goal is not None:
            lines.append("%s: %s peak memory <= %.2f x %s: %s (%.2f)" % (
                group, name, memory_goal, against, "met" if m <= memory_goal else "missed", m))
    earlier = next((r for r in part if r[2] == "before snapshot"), None)
    if earlier is not None:
        mine = next(r for r in part if r[2] == "brenquil snapshot")
        b = float(mine[4]) / float(earlier[4])
        lines.append("%s: brenquil snapshot peak memory <= before snapshot: %s (%.2f)" % (
            group, "met" if b <= 1.0 else "missed", b))
for name, sizes in ratios.items():
    if len(sizes) > 1:
        sizes.sort()
        (small, low), (large, high) = sizes[0], sizes[-1]
        lines.append("%s: ratio to ss at %d sockets <= at %d: %s (%.2f vs %.2f)" % (
            name, large, small, "met" if high <= low else "missed", high, low))
print()
print("\n".join("goal " + l for l in lines))
EOF
