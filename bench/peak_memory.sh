#!/usr/bin/env bash
# Peak memory (maximum resident set, from /usr/bin/time) of corvel-run
# streaming a large file at 64 KiB blocks: with one consumer, against the
# same run on an empty file; and with two consumers on one output, where the
# later sink finds the whole stream cached. Also times 64 MiB against 1 GiB
# to show that time grows linearly with the file.
#
#   bench/peak_memory.sh [CORVEL_RUN]
# CORVEL_RUN defaults to build/release/bin/corvel-run (the release preset).
# Needs about 1.1 GiB in /tmp and 2 GiB of memory. RUNS (default 5) sets the
# timed runs. Results go to bench/results/peak_memory.md.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
corvel=${1:-$here/../build/release/bin/corvel-run}
runs=${RUNS:-5}
out=$here/results
mkdir -p "$out"
[[ -x /usr/bin/time ]] || { echo "needs GNU time: apt-get install time" >&2; exit 1; }

big=$(mktemp /tmp/primekit-mem-XXXXXX.bin)
small=$(mktemp /tmp/primekit-mem-XXXXXX.bin)
empty=$(mktemp /tmp/primekit-mem-XXXXXX.bin)
trap 'rm -f "$big" "$small" "$empty"' EXIT
head -c $((1 << 30)) /dev/urandom >"$big"
head -c $((64 << 20)) "$big" >"$small"
cat "$big" "$small" >/dev/null  # warm

# Maximum resident set in KiB of one run.
peak() { /usr/bin/time -f %M "$corvel" "$@" 2>&1 >/dev/null | tail -1; }
elapsed() {
  local start end
  start=$(date +%s%N)
  "$corvel" "$@" >/dev/null
  end=$(date +%s%N)
  echo $((end - start))
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}'; }

one() { echo "FileStreamer filename=$1 blocksize=65536 ! Discard"; }
two() { echo "FileStreamer name=f filename=$1 blocksize=65536 ! Discard f. ! Discard"; }

emptyOne=$(peak "$(one "$empty")")
bigOne=$(peak "$(one "$big")")
emptyTwo=$(peak "$(two "$empty")")
bigTwo=$(peak "$(two "$big")")

timeSmall=$(for ((r = 0; r < runs; ++r)); do elapsed "$(one "$small")"; done | median)
timeBig=$(for ((r = 0; r < runs; ++r)); do elapsed "$(one "$big")"; done | median)
timeEmpty=$(for ((r = 0; r < runs; ++r)); do elapsed "$(one "$empty")"; done | median)

{
  echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -sr)."
  echo
  echo "| run (blocksize 64 KiB) | maximum resident set |"
  echo "| --- | ---: |"
  echo "| one consumer, empty file | $emptyOne KiB |"
  echo "| one consumer, 1 GiB file | $bigOne KiB |"
  echo "| two consumers, empty file | $emptyTwo KiB |"
  echo "| two consumers, 1 GiB file (the second finds it all cached) | $bigTwo KiB |"
  echo
  awk -v e="$emptyOne" -v b="$bigOne" -v e2="$emptyTwo" -v b2="$bigTwo" 'BEGIN {
    printf "- one consumer: 1 GiB costs %d KiB more than an empty file\n", b - e
    printf "- two consumers: %.3f bytes of memory per cached byte\n", (b2 - e2) * 1024 / 2^30
  }'
  awk -v s="$timeSmall" -v b="$timeBig" -v e="$timeEmpty" 'BEGIN {
    printf "- time, median of '"$runs"': 64 MiB %.3f s, 1 GiB %.3f s, empty file %.3f s\n", s/1e9, b/1e9, e/1e9
    printf "- 1 GiB / (16 x 64 MiB) = %.3f; without the empty-file run (start-up) = %.3f\n", b/(16*s), (b-e)/(16*(s-e))
  }'
} | tee "$out/peak_memory.md"
