#!/usr/bin/env bash
# Records benchmark: what snapshot and report cost as the records kept in
# netstat.dat grow, beside `cp` + `sync` of the same file and beside the
# floor of a crash-safe rewrite of it (`dd conv=fsync` of the file to a
# temporary, then `mv` over the file: what any safe rewrite costs at least),
# and the compressed report beside `gzip -6` of its own text. All in one run, timed side by side by hyperfine, with the
# peak resident memory of every command from /usr/bin/time.
#
# The scan is a needle: the signed holder keeps a few sockets of its own and
# an unsigned copy of it the other connections, so the snapshot's work is
# the records file, not the scan. Before every timed snapshot and report the
# records file that make_records wrote is put back (copied and synced, as
# the snapshot that writes it leaves it).
#
# usage: bench/records/run.sh [options]
#   --build DIR         build tree with tests and bench (default
#                       $BRENQUIL_BENCH_BUILD, else build)
#   --records N         records kept; repeatable (default 10000 100000 1000000)
#   --connections N     connections of the unsigned holder (default 100)
#   --runs N            timed runs per command (default 5)
#   --memory-runs N     runs of /usr/bin/time -v per command (default 3)
#
# Prints per size and command the median time and peak memory, the ratio
# to `cp` + `sync` (to `gzip -6` for the compressed report) and to the
# floor, then one line per goal. Needs hyperfine, gzip, python3 and /usr/bin/time.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="${BRENQUIL_BENCH_BUILD:-$root/build}"
sizes=()
connections=100
runs=5
memory_runs=3

while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --records) sizes+=("$2"); shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --memory-runs) memory_runs=$2; shift 2 ;;
    -h | --help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
[ ${#sizes[@]} -gt 0 ] || sizes=(10000 100000 1000000)

brenquil="$build/bin/brenquil"
holder="$build/tests/helpers/sockholder"
make_records="$build/bench/make_records"
# shellcheck source-path=SCRIPTDIR source=../scan/common.sh
. "$root/bench/scan/common.sh"
bench_start records "$brenquil" "$holder" "$make_records" -- hyperfine gzip python3 /usr/bin/time
signed=$(realpath "$holder")
scratch_install
cat >"$tmp/input.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<QelCli>
  <NetConfig>
    <Protocol protocol="tcp" version="4"/>
    <Protocol protocol="tcp" version="6"/>
    <ConnectionStatus value="all"/>
  </NetConfig>
  <NetSignatures>
    <NetSignature guid="{5A1D0C3E-7B42-4F8A-9C11-2E6D8B0F4A77}" name="$signed" size="$(stat -c %s "$signed")"/>
  </NetSignatures>
</QelCli>
XML

# cp + sync of one file, as one command without quoting.
# shellcheck disable=SC2016 # expanded by the script written
printf '#!/bin/sh\ncp "$1" "$2" && sync "$2"\n' >"$tmp/cpsync"
chmod +x "$tmp/cpsync"
# The floor: the file copied to a temporary and synced, renamed over itself.
# shellcheck disable=SC2016 # expanded by the script written
printf '#!/bin/sh\ndd if="$1" of="$1.new" bs=1M conv=fsync status=none && mv "$1.new" "$1"\n' >"$tmp/floor"
chmod +x "$tmp/floor"

results="$tmp/results.txt"
: >"$results"

# measure SIZE PREPARE NAME COMMAND: times and peak memory of one command.
measure() {
    local size=$1 prepare=$2 name=$3 command=$4 ms kib
    echo "run.sh: $size records: $name" >&2
    hyperfine -N --warmup 1 --runs "$runs" --prepare "$prepare" --export-json "$tmp/one.json" \
        --command-name "$name" "$command" >&2
    ms=$(hyperfine_median_ms 0 "$tmp/one.json")
    # shellcheck disable=SC2086 # the command line is split on purpose
    kib=$(peak_memory_kib "$prepare" $command)
    printf '%s\t%s\t%s\t%s\n' "$size" "$name" "$ms" "$kib" >>"$results"
}

mkdir -p "$tmp/unsigned"
cp "$holder" "$tmp/unsigned/sockholder"
start_shape needle "$signed" "$tmp/unsigned/sockholder" "$connections"
brenquil_ok setup -id snap -i "$tmp/input.xml"
brenquil_ok setup -id rep -i "$tmp/input.xml"

for size in "${sizes[@]}"; do
    records="$tmp/records.dat"
    "$make_records" "$size" "$records" >&2
    echo "run.sh: $size records: $(stat -c %s "$records") bytes" >&2
    snap="$tmp/cache/snap/netstat.dat"
    rep="$tmp/cache/rep/netstat.dat"
    put_snap="$tmp/cpsync $records $snap"
    put_rep="$tmp/cpsync $records $rep"
    measure "$size" "rm -f $tmp/copy.dat" "cp + sync" "$tmp/cpsync $records $tmp/copy.dat"
    measure "$size" "$tmp/cpsync $records $tmp/floor.dat" "floor" "$tmp/floor $tmp/floor.dat"
    measure "$size" "$put_snap" "snapshot" "$brenquil snapshot -id snap"
    measure "$size" "$put_rep" "report" "$brenquil report -id rep -o $tmp/out.xml"
    measure "$size" "$put_rep" "report -zip" "$brenquil report -id rep -zip -o $tmp/out.xml.gz"
    # The compressed report holds the plain one's text, which gzip gets.
    bash -c "$put_rep"
    brenquil_ok report -id rep -o "$tmp/report.xml"
    gzip -dc "$tmp/out.xml.gz" | cmp -s - "$tmp/report.xml" ||
        { echo "run.sh: the compressed report differs from the plain one" >&2; exit 1; }
    [ "$(grep -c '<NetRecord ' "$tmp/report.xml")" = "$size" ] ||
        { echo "run.sh: the report does not hold the $size records" >&2; exit 1; }
    measure "$size" "true" "gzip -6" "gzip -6 -c $tmp/report.xml"
    rm -f "$tmp/report.xml" "$tmp/out.xml" "$tmp/out.xml.gz" "$tmp/copy.dat" "$tmp/floor.dat"
done

python3 - "$results" <<'EOF'
import sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1]) if line.strip()]
print("%9s  %-12s %10s %8s %8s %10s" % ("records", "command", "median ms", "x ref", "x floor", "peak KiB"))
goals = []
for size in dict.fromkeys(r[0] for r in rows):
    part = {r[1]: (float(r[2]), float(r[3])) for r in rows if r[0] == size}
    for name, (ms, kib) in part.items():
        ref = "gzip -6" if name == "report -zip" else "cp + sync"
        ratio = "%8.2f" % (ms / part[ref][0]) if name != ref else "%8s" % "-"
        floor = "%8.2f" % (ms / part["floor"][0]) if name != "floor" else "%8s" % "-"
        print("%9s  %-12s %10.1f %s %s %10.0f" % (size, name, ms, ratio, floor, kib))
    if int(size) >= 100000:
        t = part["snapshot"][0] / part["cp + sync"][0]
        goals.append("%s: snapshot time <= 1.5 x cp + sync: %s (%.2f)" % (size, "met" if t <= 1.5 else "missed", t))
        t = part["snapshot"][0] / part["floor"][0]
        goals.append("%s: snapshot time <= 1.1 x floor: %s (%.2f)" % (size, "met" if t <= 1.1 else "missed", t))
    for name in ("snapshot", "report", "report -zip"):
        kib = part[name][1]
        goals.append("%s: %s peak memory <= 16 MB: %s (%.1f MB)" % (size, name, "met" if kib <= 16384 else "missed", kib / 1024))
    if int(size) >= 1000000:
        t = part["report -zip"][0] / part["gzip -6"][0]
        goals.append("%s: report -zip time <= 0.8 x gzip -6: %s (%.2f)" % (size, "met" if t <= 0.8 else "missed", t))
print()
print("\n".join("goal " + g for g in goals))
EOF
