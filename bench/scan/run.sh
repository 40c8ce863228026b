#!/usr/bin/env bash
# Peer benchmark of one socket scan against `ss -tanup` on loopback TCP
# connections held by helper processes, timed side by side in the same run.
#
# Shapes:
#   needle    an unsigned copy of the holder keeps the connections; the
#             signed holder keeps a few sockets of its own
#   haystack  the signed holder keeps all the connections
# In both, scan_once gets the signed holder's path as its signature set;
# it runs twice: collecting the infos in a list, and with --sink counting
# them as the scan hands them over (the form an untraced snapshot uses).
#
# usage: bench/scan/run.sh [options]
#   --build DIR         build tree with tests and bench (default
#                       $BRENQUIL_BENCH_BUILD, else build)
#   --connections N     connections per shape, 2 sockets each (default 9990)
#   --runs N            timed runs per command (default 10)
#   --memory-runs N     runs of /usr/bin/time -v per command (default 5)
#   --shape NAME        needle or haystack; repeatable (default both)
#   --peers             also time `netstat -tanup` and `lsof -i -n -P`
#   --extra 'COMMAND'   also time COMMAND (run by bash); repeatable. It sees
#                       BENCH_SHAPE, BENCH_SIGNED (the signed executable)
#                       and BENCH_TMP (a scratch directory of this run)
#
# Prints per command the median time, the median peak resident memory and
# both as ratios to ss. Needs hyperfine, ss, python3 and /usr/bin/time.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="${BRENQUIL_BENCH_BUILD:-$root/build}"
connections=9990
runs=10
memory_runs=5
shapes=()
peers=0
extras=()

while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --memory-runs) memory_runs=$2; shift 2 ;;
    --shape) shapes+=("$2"); shift 2 ;;
    --peers) peers=1; shift ;;
    --extra) extras+=("$2"); shift 2 ;;
    -h | --help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
[ ${#shapes[@]} -gt 0 ] || shapes=(needle haystack)

holder="$build/tests/helpers/sockholder"
scan="$build/bench/scan_once"
# shellcheck source-path=SCRIPTDIR source=common.sh
. "$here/common.sh"
bench_start bench "$holder" "$scan" -- hyperfine ss python3 /usr/bin/time
signed=$(realpath "$holder")

mkdir -p "$tmp/unsigned"
cp "$holder" "$tmp/unsigned/sockholder"
results="$tmp/results.txt"
: >"$results"

for shape in "${shapes[@]}"; do
    start_shape "$shape" "$signed" "$tmp/unsigned/sockholder" "$connections"

    sockets=$(tcp_sockets)
    names=("scan_once" "scan_once --sink" "ss -tanup")
    commands=("$scan $signed" "$scan --sink $signed" "ss -tanup")
    if [ "$peers" = 1 ]; then
        command -v netstat >/dev/null && { names+=("netstat -tanup"); commands+=("netstat -tanup"); }
        command -v lsof >/dev/null && { names+=("lsof -i -n -P"); commands+=("lsof -i -n -P"); }
    fi
    for i in "${!extras[@]}"; do
        printf '%s\n' "${extras[$i]}" >"$tmp/extra$i.sh"
        names+=("${extras[$i]}")
        commands+=("bash $tmp/extra$i.sh")
    done

    export BENCH_SHAPE=$shape BENCH_SIGNED=$signed BENCH_TMP=$tmp
    args=()
    for i in "${!commands[@]}"; do
        args+=(--command-name "${names[$i]}" "${commands[$i]}")
    done
    hyperfine -N --warmup 2 --runs "$runs" --export-json "$tmp/$shape.json" "${args[@]}" >&2

    for i in "${!commands[@]}"; do
        # shellcheck disable=SC2086 # the command lines are split on purpose
        kib=$(peak_memory_kib "" ${commands[$i]})
        ms=$(hyperfine_median_ms "$i" "$tmp/$shape.json")
        printf '%s\t%s\t%s\t%s\t%s\n' "$shape" "$sockets" "${names[$i]}" "$ms" "$kib" >>"$results"
    done
    stop_holders
done

python3 - "$results" <<'EOF'
import sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1]) if line.strip()]
goals = {"needle": 0.25, "haystack": 0.8}
print("%-9s %8s  %-28s %10s %8s %10s %8s" % ("shape", "sockets", "command", "median ms", "x ss", "peak KiB", "x ss"))
for shape in dict.fromkeys(r[0] for r in rows):
    group = [r for r in rows if r[0] == shape]
    ss = next(r for r in group if r[2] == "ss -tanup")
    ss_ms, ss_kib = float(ss[3]), float(ss[4])
    for r in group:
        ms, kib = float(r[3]), float(r[4])
        print("%-9s %8s  %-28s %10.1f %8.2f %10.0f %8.2f" % (shape, r[1], r[2][:28], ms, ms / ss_ms, kib, kib / ss_kib))
    goal = goals.get(shape)
    for form in ("scan_once", "scan_once --sink"):
        scan = next(r for r in group if r[2] == form)
        t, m = float(scan[3]) / ss_ms, float(scan[4]) / ss_kib
        if goal is not None:
            print("%-9s %s: goal time <= %.2f x ss: %s (%.2f); peak memory <= ss: %s (%.2f)" % (
                shape, form, goal, "met" if t <= goal else "missed", t, "met" if m <= 1.0 else "missed", m))
EOF
