#!/usr/bin/env bash
# The cost of the connection-event hooks: an unsigned program's loopback
# connect, accept and close loop (one listener of its own, a reset at each
# close), with the hooks armed and not, in turns in one run: medians per
# round, their ratio, and the median of the ratios of each armed turn to
# the turn before it; then the time of one drain of 100,000 events.
# Needs root and a build with tests.
#
# usage: bench/events/run.sh [options]
#   --build DIR    build tree (default build)
#   --rounds N     rounds per turn (default 3000)
#   --turns N      armed turns, each after a turn not armed (default 31)
#   --cpu N        run the loop on CPU N only (default: any)
#   --null         nothing armed in any turn: how far alike turns differ
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build
export BRENQUIL_EVENTS_ROUNDS=3000 BRENQUIL_EVENTS_TURNS=31
while [ $# -gt 0 ]; do
    case $1 in
    --build) build=$2; shift 2 ;;
    --rounds) BRENQUIL_EVENTS_ROUNDS=$2; shift 2 ;;
    --turns) BRENQUIL_EVENTS_TURNS=$2; shift 2 ;;
    --cpu) export BRENQUIL_EVENTS_CPU=$2; shift 2 ;;
    --null) export BRENQUIL_EVENTS_NULL=1; shift ;;
    *) echo "bench/events/run.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
"$build/bin/unit_linux" --gtest_also_run_disabled_tests \
    --gtest_filter='NetStatEvents.DISABLED_MeasureLoopAndDrain' | grep -E '^(cycle|drain) |Failure|FAILED|OK \]'
