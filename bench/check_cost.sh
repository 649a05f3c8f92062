#!/usr/bin/env bash
# What a run of corvel-check costs: the cases, the time and the checking
# process's own peak resident set (VmHWM, read until it ends; its children
# are not counted) for Primekit's pipelines and for a Printer over 1,024
# and 4,096 values of 64 bytes, and a replay's time against the whole
# check's. Every command pinned to one core, one run at a time, in
# alternation, median of $ROUNDS.
# Usage: bench/check_cost.sh [BUILD_DIR] (default build/release); PIPELINES
# (default all four: primekit17 primekit1k printer1024 printer4096) picks
# some, as the 1 KiB check takes minutes.
source "$(dirname "$0")/lib.sh"
build=${1:-$(cd "$(dirname "$0")/.." && pwd)/build/release}
check=$build/bin/corvel-check
plugin=$build/lib/corvel/plugins/Primekit.so
[[ -x $check && -f $plugin ]] || die "no corvel-check and Primekit.so in $build (build the release preset)"
need taskset
core=${CORE:-3}
rounds=${ROUNDS:-3}
dir=$(results_dir)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf 'abcdefghijklmnopq' >"$work/17"
# 1 KiB of text: 16 lines of 64 bytes.
for ((i = 0; i < 16; ++i)); do printf '%-63s\n' "line $i of a kibibyte of text"; done >"$work/1k"
# Values of 64 bytes: 48 random bytes each, in base64.
for n in 1024 4096; do base64 -w 0 < <(head -c $((48 * n)) /dev/urandom) >"$work/v$n"; done

# measure NAME ARGS...: one run; prints "seconds peak_kib summary".
measure() {
  local start end pid peak=0 line summary
  start=$(date +%s%N)
  taskset -c "$core" "$check" --jobs 1 "$@" >"$work/out" 2>/dev/null &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    line=$(grep -s '^VmHWM:' "/proc/$pid/status" || true)
    [[ -n $line ]] && peak=$(awk '{print $2}' <<<"$line")
    sleep 0.02
  done
  wait "$pid" || [[ $? == 1 ]] || die "corvel-check failed: $*"
  end=$(date +%s%N)
  summary=$(tail -1 "$work/out")
  echo "$(((end - start) / 1000000)) $peak $summary"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

declare -A pipelines=(
  [primekit17]="FileStreamer name=f filename=$work/17 blocksize=4 ! Printer f. ! Discard"
  [primekit1k]="FileStreamer name=f filename=$work/1k blocksize=4 ! Printer f. ! Discard"
  [printer1024]="FileStreamer filename=$work/v1024 blocksize=64 ! Printer"
  [printer4096]="FileStreamer filename=$work/v4096 blocksize=64 ! Printer"
)
read -r -a order <<<"${PIPELINES:-primekit17 primekit1k printer1024 printer4096}"
for name in "${order[@]}"; do [[ -n ${pipelines[$name]:-} ]] || die "no pipeline $name"; done
declare -A times peaks summaries replays
for ((round = 0; round < rounds; ++round)); do
  for name in "${order[@]}"; do
    read -r ms kib summary < <(measure --plugin "$plugin" "${pipelines[$name]}")
    times[$name]+="$ms "
    peaks[$name]+="$kib "
    summaries[$name]=$summary
    read -r ms _ _ < <(measure --fail CVPgetIteratorValue:3 --plugin "$plugin" "${pipelines[$name]}")
    replays[$name]+="$ms "
  done
done
{
  echo "| pipeline | cases | check (ms) | its peak RSS (KiB) | replay of one case (ms) |"
  echo "|---|---|---|---|---|"
  for name in "${order[@]}"; do
    t=$(tr ' ' '\n' <<<"${times[$name]}" | grep . | median)
    p=$(tr ' ' '\n' <<<"${peaks[$name]}" | grep . | median)
    r=$(tr ' ' '\n' <<<"${replays[$name]}" | grep . | median)
    echo "| $name | ${summaries[$name]%%: *} | $t | $p | $r |"
  done
  if [[ -n ${times[printer1024]:-} && -n ${times[printer4096]:-} ]]; then
    t1=$(tr ' ' '\n' <<<"${times[printer1024]}" | grep . | median)
    t4=$(tr ' ' '\n' <<<"${times[printer4096]}" | grep . | median)
    echo
    echo "4,096 values against 1,024: $(awk -v a="$t4" -v b="$t1" 'BEGIN {printf "%.2f", a / b}') times the time."
  fi
  echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), Linux $(uname -r); pinned to core $core, --jobs 1, median of $rounds rounds in alternation."
} | tee "$dir/check_cost.md"
