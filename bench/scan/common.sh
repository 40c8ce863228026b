# Shared by the benchmark scripts: their start, helper processes that hold
# sockets, a scratch installation, and the figures taken from hyperfine and
# /usr/bin/time. Sourced, not run; the caller sets $memory_runs, and
# bench_start sets $tmp (a scratch directory).
# shellcheck shell=bash

# bench_start NAME BUILT... -- COMMAND...: stops unless every BUILT file is
# an executable and every COMMAND is installed, then makes the scratch
# directory $tmp, which goes, with the holders, when the script ends.
bench_start() {
    local name=$1 tool
    shift
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do
        [ -x "$1" ] || { echo "run.sh: $1 is missing; build with -DBRENQUIL_TESTS=ON -DBRENQUIL_BENCH=ON" >&2; exit 2; }
        shift
    done
    [ $# -eq 0 ] || shift
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "run.sh: $tool is not installed" >&2; exit 2; }
    done
    tmp=$(mktemp -d "/tmp/brenquil-$name.XXXXXX")
    trap 'stop_holders; forget_exploiters; rm -rf "$tmp"' EXIT
    trap 'exit 130' INT TERM
}

# forget_exploiters: clean for every exploiter of the scratch installation,
# which removes the kernel objects its snapshots pinned as well.
# shellcheck disable=SC2154 # the caller sets $brenquil
forget_exploiters() {
    local dir
    [ -n "${brenquil:-}" ] && [ -d "$tmp/cache" ] || return 0
    for dir in "$tmp/cache"/*/; do
        [ -d "$dir" ] && "$brenquil" clean -id "$(basename "$dir")" >/dev/null 2>&1 || true
    done
}

# scratch_install: BRENQUIL_CONFIG names a file whose brenquil.cache_dir is
# a 0700 directory of the running user under $tmp, and no
# QelTrace.properties lies beside it, so tracing is off.
scratch_install() {
    chmod 0755 "$tmp"
    mkdir -m 0700 "$tmp/cache" "$tmp/etc"
    printf 'brenquil.cache_dir = %s/cache/\n' "$tmp" >"$tmp/etc/brenquil.conf"
    export BRENQUIL_CONFIG="$tmp/etc/brenquil.conf"
}

# brenquil_ok ARGS...: runs $brenquil and stops the benchmark when it fails.
# shellcheck disable=SC2154 # the caller sets $brenquil
brenquil_ok() {
    local rc=0
    "$brenquil" "$@" >"$tmp/brenquil.out" 2>&1 || rc=$?
    if [ "$rc" != 0 ]; then
        echo "run.sh: brenquil $* failed with exit value $rc: $(cat "$tmp/brenquil.out")" >&2
        exit 1
    fi
}

holder_pids=()
holder_fds=()

stop_holders() {
    local fd pid
    for fd in "${holder_fds[@]}"; do
        eval "exec $fd>&-" || true
    done
    for pid in "${holder_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${holder_pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    holder_pids=()
    holder_fds=()
    rm -f "${tmp:?}"/*.in
}

# start_holder NAME PROGRAM [ARGS...]: runs the holder with a pipe on its
# standard input (it exits when the pipe closes) and waits for its line.
start_holder() {
    local name=$1 fd pid _
    shift
    mkfifo "$tmp/$name.in"
    "$@" <"$tmp/$name.in" >"$tmp/$name.out" 2>"$tmp/$name.err" &
    pid=$!
    holder_pids+=("$pid")
    exec {fd}>"$tmp/$name.in"
    holder_fds+=("$fd")
    for _ in $(seq 1 1200); do
        if grep -q '^pid=' "$tmp/$name.out" 2>/dev/null; then
            return 0
        fi
        if ! kill -0 "$pid" 2>/dev/null; then
            echo "$0: holder $name failed: $(cat "$tmp/$name.err")" >&2
            exit 1
        fi
        sleep 0.1
    done
    echo "$0: holder $name did not get ready" >&2
    exit 1
}

# start_many PROGRAM CONNECTIONS: holders of PROGRAM that keep the
# connections between them, at most 9,990 each: a holder's two descriptors
# per connection must fit a hard descriptor limit of 20,000, and the
# clients of one listener share its address and so its local ports.
start_many() {
    local left=$2 part n=0
    while [ "$left" -gt 0 ]; do
        part=$((left > 9990 ? 9990 : left))
        n=$((n + 1))
        start_holder "many$n" "$1" --connections "$part"
        left=$((left - part))
    done
}

# start_shape SHAPE SIGNED UNSIGNED CONNECTIONS: the holders of one shape.
#   needle    unsigned copies of the holder keep the connections, the
#             signed holder a few sockets of its own
#   haystack  signed holders keep all the connections
start_shape() {
    case "$1" in
    needle)
        start_many "$3" "$4"
        start_holder few "$2"
        ;;
    haystack)
        start_many "$2" "$4"
        ;;
    *) echo "$0: unknown shape $1" >&2; exit 2 ;;
    esac
}

# Sockets in the TCP tables right now.
tcp_sockets() {
    echo $(($(wc -l </proc/net/tcp) + $(wc -l </proc/net/tcp6) - 2))
}

# median of the numbers on standard input
median() {
    python3 -c 'import statistics,sys; v=[float(x) for x in sys.stdin.read().split()]; print(statistics.median(v))'
}

# peak_memory_kib PREPARE COMMAND...: median of $memory_runs peak resident
# sizes; PREPARE (bash text, may be empty) runs untimed before each run.
peak_memory_kib() {
    local prepare=$1 _
    shift
    for _ in $(seq 1 "${memory_runs:?}"); do
        [ -z "$prepare" ] || bash -c "$prepare"
        /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}'
    done | median
}

# hyperfine_cpu_ms INDEX FILE...: the mean CPU time (user + system) in ms
# of command INDEX over the runs of all the exports.
hyperfine_cpu_ms() {
    python3 -c '
import json, sys
i = int(sys.argv[1])
results = [json.load(open(f))["results"][i] for f in sys.argv[2:]]
runs = sum(len(r["times"]) for r in results)
print(sum((r["user"] + r["system"]) * len(r["times"]) for r in results) / runs * 1000)' "$@"
}

# hyperfine_median_ms INDEX FILE...: the median time in ms of command INDEX
# over the runs of all the exports.
hyperfine_median_ms() {
    python3 -c '
import json, statistics, sys
i = int(sys.argv[1])
times = [t for f in sys.argv[2:] for t in json.load(open(f))["results"][i]["times"]]
print(statistics.median(times) * 1000)' "$@"
}
