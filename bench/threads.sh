#!/usr/bin/env bash
# What worker threads buy: 8 chains, each a 256 MiB file at 64 KiB blocks
# into Discard, as one corvel-run with --threads 1, 2, 4 and 8, and as 8
# separate corvel-run processes of one chain each, started together (the
# machine's ceiling: no shared host at all), in alternation, all on the same
# 8 cores (taskset -c CPUS). Each chain reads a file of its own, written in
# 1 MiB writes and resident. Then the peak resident set of 8 chains at 1 MiB
# blocks on 8 threads, against one chain alone.
#
#   bench/threads.sh [CORVEL_RUN]
# CORVEL_RUN defaults to build/release/bin/corvel-run. RUNS (default 5) sets
# the runs per command, CPUS (default 0-7) the cores, ROUNDS (default 1) how
# many times each chain reads its file, one stream after another (so that
# the start of a run weighs less). Results go to OUT (default
# build/bench)/threads.md, or threads-ROUNDS.md.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
corvel=${1:-$here/../build/release/bin/corvel-run}
runs=${RUNS:-5}
rounds=${ROUNDS:-1}
cpus=${CPUS:-0-7}
out=$(results_dir)
need "$corvel" "build the release preset"
need taskset
need fincore "util-linux"
need /usr/bin/time "GNU time"

work=$(mktemp -d /tmp/primekit-threads-XXXXXX)
trap 'rm -rf "$work"' EXIT
chains=8
files=()
for ((c = 0; c < chains; ++c)); do
  write_test_file "$work/$c" 256
  files+=("$work/$c")
done

# pipeline BLOCKSIZE [CHAIN]: the 8 chains into Discard, each ROUNDS times
# (or chain CHAIN alone, ROUNDS times).
pipeline() {
  local c r text=""
  for ((r = 0; r < rounds; ++r)); do
    for ((c = 0; c < chains; ++c)); do
      [[ -n ${2:-} && $c != "$2" ]] && continue
      text+="FileStreamer filename=$work/$c blocksize=$1 ! Discard "
    done
  done
  echo "$text"
}

# timed_ns MODE: one run, its wall time.
timed_ns() {
  local start end pids=() c
  start=$(date +%s%N)
  case $1 in
    processes)
      for ((c = 0; c < chains; ++c)); do
        taskset -c "$cpus" "$corvel" --threads 1 "$(pipeline 65536 "$c")" &
        pids+=($!)
      done
      for c in "${pids[@]}"; do wait "$c" || die "a process failed"; done
      ;;
    *) taskset -c "$cpus" "$corvel" --threads "$1" "$(pipeline 65536)" >/dev/null || die "--threads $1 failed" ;;
  esac
  end=$(date +%s%N)
  echo $((end - start))
}

load=$(cut -d' ' -f1-3 /proc/loadavg)
modes=(1 2 4 8 processes)
declare -A times
for ((r = 0; r < runs; ++r)); do
  resident "${files[@]}"
  for mode in "${modes[@]}"; do times[$mode]+="$(timed_ns "$mode") "; done
done
med() { tr ' ' '\n' <<<"${times[$1]}" | grep . | median; }
one=$(med 1)
resident "${files[@]}"
peak8=$(peak_kib taskset -c "$cpus" "$corvel" --threads 8 "$(pipeline 1048576)")
peak1=$(peak_kib taskset -c "$cpus" "$corvel" "$(pipeline 1048576 0)")

{
  echo "Machine: $(machine); load average before the run: $load. Cores $cpus; median of $runs runs each, in alternation. 8 chains of 256 MiB (a file each, resident, read $rounds time(s) by each chain) at 64 KiB blocks into Discard."
  echo
  echo "| run | wall time | speed-up over --threads 1 | GiB/s |"
  echo "| --- | ---: | ---: | ---: |"
  for mode in "${modes[@]}"; do
    awk -v m="$mode" -v t="$(med "$mode")" -v one="$one" -v r="$rounds" 'BEGIN {
      name = m == "processes" ? "8 separate processes" : "--threads " m
      printf "| %s | %.0f ms | %.2f | %.2f |\n", name, t/1e6, one/t, 2*r/(t/1e9) }'
  done
  echo
  echo "Peak resident set, 1 MiB blocks: 8 chains on 8 threads $((peak8 / 1024)) MiB; one chain alone $((peak1 / 1024)) MiB."
} | tee "$out/threads$( ((rounds == 1)) || echo "-$rounds").md"
