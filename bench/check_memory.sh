#!/usr/bin/env bash
# Whether corvel-check's own memory stays flat as its input grows, and its
# time linear: a Printer over 1,024, 4,096, 16,384 and 65,536 values of 64
# bytes, the checking process's peak resident set (VmHWM, read until it
# ends; its children are not counted) and its time, every command pinned
# to one core, with --jobs $JOBS, in alternation, median of $ROUNDS.
# Usage: bench/check_memory.sh [BUILD_DIR] (default build/release); SIZES
# (default "1024 4096 16384 65536") picks some.
source "$(dirname "$0")/lib.sh"
build=${1:-$(cd "$(dirname "$0")/.." && pwd)/build/release}
check=$build/bin/corvel-check
plugin=$build/lib/corvel/plugins/Primekit.so
[[ -x $check && -f $plugin ]] || die "no corvel-check and Primekit.so in $build (build the release preset)"
need taskset
core=${CORE:-3}
rounds=${ROUNDS:-3}
jobs=${JOBS:-4}
read -r -a sizes <<<"${SIZES:-1024 4096 16384 65536}"
dir=$(results_dir)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Values of 64 bytes: 48 random bytes each, in base64.
for n in "${sizes[@]}"; do base64 -w 0 < <(head -c $((48 * n)) /dev/urandom) >"$work/v$n"; done

# measure FILE: one check; prints "milliseconds peak_kib summary".
measure() {
  local start end pid peak=0 line
  start=$(date +%s%N)
  taskset -c "$core" "$check" --jobs "$jobs" --plugin "$plugin" \
    "FileStreamer filename=$1 blocksize=64 ! Printer" >"$work/out" 2>/dev/null &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    line=$(grep -s '^VmHWM:' "/proc/$pid/status" || true)
    [[ -n $line ]] && peak=$(awk '{print $2}' <<<"$line")
    sleep 0.02
  done
  wait "$pid" || die "corvel-check failed or found something over $1"
  end=$(date +%s%N)
  echo "$(((end - start) / 1000000)) $peak $(tail -1 "$work/out")"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

declare -A times peaks summaries
for ((round = 0; round < rounds; ++round)); do
  for n in "${sizes[@]}"; do
    read -r ms kib summary < <(measure "$work/v$n")
    times[$n]+="$ms "
    peaks[$n]+="$kib "
    summaries[$n]=$summary
  done
done
{
  echo "| values | cases | check (ms) | ms per value | its peak RSS (KiB) |"
  echo "|---:|---|---:|---:|---:|"
  for n in "${sizes[@]}"; do
    t=$(tr ' ' '\n' <<<"${times[$n]}" | grep . | median)
    p=$(tr ' ' '\n' <<<"${peaks[$n]}" | grep . | median)
    echo "| $n | ${summaries[$n]%%: *} | $t | $(awk -v t="$t" -v n="$n" 'BEGIN {printf "%.4f", t / n}') | $p |"
  done
  first=${sizes[0]} last=${sizes[-1]}
  if [[ $first != "$last" ]]; then
    p1=$(tr ' ' '\n' <<<"${peaks[$first]}" | grep . | median)
    p2=$(tr ' ' '\n' <<<"${peaks[$last]}" | grep . | median)
    echo
    echo "Peak RSS at $last values against $first: $(awk -v a="$p2" -v b="$p1" 'BEGIN {printf "%.2f", a / b}') times."
  fi
  echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), Linux $(uname -r); pinned to core $core, --jobs $jobs, median of $rounds rounds in alternation."
} | tee "$dir/check_memory.md"
