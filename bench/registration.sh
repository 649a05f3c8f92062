#!/usr/bin/env bash
# What registering many node types costs at start-up: the wall time of
#   CORVEL_BENCH_NODE_TYPES=N corvel-run --plugin ManyTypes.so --list Type0
# (the plugin registers N sink node types, the listing shows one), for N of
# 10,000, 40,000 and 80,000, pinned to one core; with a second corvel-run
# (an older build), the two in alternation, side by side.
#
#   bench/registration.sh [CORVEL_RUN [OTHER_CORVEL_RUN]]
# CORVEL_RUN defaults to build/release/bin/corvel-run, and the plugin is the
# one built beside it (../bench/ManyTypes.so). RUNS (default 5) sets the runs
# per command, CPU (default 2) the core, COUNTS the node type counts.
# Results go to OUT (default build/bench)/registration.md.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
corvel=${1:-$here/../build/release/bin/corvel-run}
other=${2:-}
runs=${RUNS:-5}
cpu=${CPU:-2}
counts=${COUNTS:-10000 40000 80000}
out=$(results_dir)
need "$corvel" "build the release preset"
[[ -z $other ]] || need "$other"
need taskset
plugin=$(dirname "$corvel")/../bench/ManyTypes.so
[[ -f $plugin ]] || die "no $plugin (build the release preset)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CACHE_HOME=$work/cache  # the plugins found by search, scanned once

# ms PROGRAM N: milliseconds of one listing with N node types.
ms() {
  echo $(($(elapsed_ns env CORVEL_BENCH_NODE_TYPES="$2" taskset -c "$cpu" "$1" \
    --plugin "$plugin" --list Type0) / 1000000))
}
programs=("$corvel")
[[ -z $other ]] || programs+=("$other")
for program in "${programs[@]}"; do
  CORVEL_BENCH_NODE_TYPES=1 "$program" --plugin "$plugin" --list Type0 >/dev/null ||
    die "$program cannot list the plugin's node type"
done

{
  echo "Machine: $(machine); load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)."
  echo "Pinned to core $cpu; median of $runs runs each, in alternation."
  echo
  echo "This: $corvel${other:+; other: $other}."
  echo
  if [[ -z $other ]]; then
    echo "| node types | this |"
    echo "| ---: | ---: |"
  else
    echo "| node types | this | other | this over other |"
    echo "| ---: | ---: | ---: | ---: |"
  fi
  for n in $counts; do
    this=() that=()
    for ((r = 0; r < runs; ++r)); do
      this+=("$(ms "$corvel" "$n")")
      [[ -z $other ]] || that+=("$(ms "$other" "$n")")
    done
    a=$(printf '%s\n' "${this[@]}" | median)
    if [[ -z $other ]]; then
      echo "| $n | $a ms |"
    else
      b=$(printf '%s\n' "${that[@]}" | median)
      echo "| $n | $a ms | $b ms | $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", (b ? a / b : 0) }') |"
    fi
  done
} | tee "$out/registration.md"
