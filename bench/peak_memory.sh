#!/usr/bin/env bash
# Peak memory (maximum resident set, from GNU time) of corvel-run streaming a
# large file at 64 KiB blocks into one consumer, against the same run on an
# empty file; and the time of 64 MiB against 1 GiB, to show that time grows
# linearly with the file. (Several consumers: bench/run_model.sh.)
#
#   bench/peak_memory.sh [CORVEL_RUN]
# CORVEL_RUN defaults to build/release/bin/corvel-run (the release preset).
# Needs about 1.1 GiB in /tmp. RUNS (default 5) sets the timed runs. Results
# go to OUT (default build/bench): peak_memory.md.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
corvel=${1:-$here/../build/release/bin/corvel-run}
runs=${RUNS:-5}
out=$(results_dir)
need "$corvel" "build the release preset"
need /usr/bin/time "GNU time"

work=$(mktemp -d /tmp/primekit-mem-XXXXXX)
trap 'rm -rf "$work"' EXIT
head -c $((1 << 30)) /dev/urandom >"$work/big"
head -c $((64 << 20)) "$work/big" >"$work/small"
: >"$work/empty"
cat "$work/big" "$work/small" >/dev/null  # warm

one() { echo "FileStreamer filename=$1 blocksize=65536 ! Discard"; }

emptyOne=$(peak_kib "$corvel" "$(one "$work/empty")")
bigOne=$(peak_kib "$corvel" "$(one "$work/big")")

declare -A times
for ((r = 0; r < runs; ++r)); do
  for f in small big empty; do times[$f]+="$(elapsed_ns "$corvel" "$(one "$work/$f")") "; done
done
med() { tr ' ' '\n' <<<"${times[$1]}" | grep . | median; }

{
  echo "Machine: $(machine)."
  echo
  echo "| run (blocksize 64 KiB) | maximum resident set |"
  echo "| --- | ---: |"
  echo "| one consumer, empty file | $emptyOne KiB |"
  echo "| one consumer, 1 GiB file | $bigOne KiB |"
  echo
  echo "- one consumer: 1 GiB costs $((bigOne - emptyOne)) KiB more than an empty file"
  awk -v s="$(med small)" -v b="$(med big)" -v e="$(med empty)" 'BEGIN {
    printf "- time, median of '"$runs"': 64 MiB %.3f s, 1 GiB %.3f s, empty file %.3f s\n", s/1e9, b/1e9, e/1e9
    printf "- 1 GiB / (16 x 64 MiB) = %.3f; without the empty-file run (start-up) = %.3f\n", b/(16*s), (b-e)/(16*(s-e))
  }'
} | tee "$out/peak_memory.md"
