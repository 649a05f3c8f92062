#!/usr/bin/env bash
# How the run model scales, every command pinned to one core and timed in
# alternation with the one it is compared with, on files written in 1 MiB
# writes and checked resident before every comparison:
#   - 256, 1000 and 8000 Discards of one 64 MiB file (64 KiB blocks), each
#     against one Discard; and at 1000 and 8000, the cost of one consumer
#     taking one block beyond one consumer's run, timed without --stats
#     (against the baseline build too, if given);
#   - 6000 and 24000 chains of a 64-byte file into a Discard: the time per
#     chain, and the peak resident set per chain beyond the first;
#   - two Discards at the default window, at 16 B, 4 KiB and 64 KiB blocks,
#     against a baseline build (if given);
#   - the peak resident set of a Discard beside a consumer that skips every
#     value, on a 4 GiB sparse file, against an empty file;
#   - one hand-over between two consumers (schedule_bench).
# Every run must succeed, and every consumer must read the whole file.
#
#   bench/scaling.sh [CORVEL_RUN [BASELINE_CORVEL_RUN]]
# CORVEL_RUN defaults to build/release/bin/corvel-run. RUNS (default 5) sets
# the timed runs, CPU (default 2) the core. SKIPPER_PLUGIN is the plugin with
# the skipping sink (default build/debug/tests/MisbehavingPlugin.so, built by
# the debug preset). BLOCK_CLOCK=cpu times the per-block rows in CPU time
# (perf stat's task-clock), which a loaded machine does not stretch as it
# does the wall time (the default, BLOCK_CLOCK=wall). Results go to OUT
# (default build/bench)/scaling.md.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
corvel=${1:-$here/../build/release/bin/corvel-run}
baseline=${2:-}
runs=${RUNS:-5}
cpu=${CPU:-2}
skipper=${SKIPPER_PLUGIN:-$here/../build/debug/tests/MisbehavingPlugin.so}
blockClock=${BLOCK_CLOCK:-wall}
[[ $blockClock == wall || $blockClock == cpu ]] || die "BLOCK_CLOCK is wall or cpu, not $blockClock"
scheduleBench=$(dirname "$corvel")/schedule_bench
out=$(results_dir)
need "$corvel" "build the release preset"
need "$scheduleBench" "build the release preset"
need "$skipper" "build the debug preset"
need taskset
need /usr/bin/time "GNU time"
[[ -z $baseline ]] || need "$baseline"
[[ $blockClock == wall ]] || need perf "linux-perf, for BLOCK_CLOCK=cpu"
# The runs start in the work folder: both programs by their full paths.
corvel=$(realpath -e "$corvel")
[[ -z $baseline ]] || baseline=$(realpath -e "$baseline")

work=$(mktemp -d /tmp/primekit-scaling-XXXXXX)
trap 'rm -rf "$work"' EXIT
write_test_file "$work/64M" 64
write_test_file "$work/32M" 32
head -c 64 "$work/64M" >"$work/s"
: >"$work/empty"
truncate -s 4G "$work/sparse"
files=("$work/64M" "$work/32M")
resident "${files[@]}"

# consumers FILE COUNT BLOCKSIZE [SINK]: one stream of FILE into COUNT sinks.
consumers() {
  local words=(FileStreamer name=f "filename=$1" "blocksize=$3" ! "${4:-Discard}") i
  for ((i = 1; i < $2; ++i)); do words+=(f. ! Discard); done
  printf '%s\n' "${words[@]}"
}
# chains COUNT: COUNT chains of the 64-byte file into a Discard (named
# relative to $work, where checked_ns runs, so that 24000 of them fit in the
# argument list).
chains() {
  local i
  for ((i = 0; i < $1; ++i)); do printf '%s\n' FileStreamer filename=s blocksize=64 ! Discard; done
}

# checked_ns PROGRAM WORDS_FILE BYTES: the wall time of PROGRAM --stats with
# the pipeline of WORDS_FILE (one word a line), pinned, in $work; fails
# unless every sink read BYTES.
checked_ns() {
  local words start end
  mapfile -t words <"$2"
  start=$(date +%s%N)
  (cd "$work" && taskset -c "$cpu" "$1" --stats "${words[@]}") >/dev/null 2>"$work/stats" ||
    die "failed (exit $?): $1 $(head -c 200 "$2" | tr '\n' ' ')..."
  end=$(date +%s%N)
  if grep -q " elements, " "$work/stats"; then
    ! grep " elements, " "$work/stats" | grep -vq " $3 bytes in " ||
      die "a sink missed bytes: $(grep -v " $3 bytes in " "$work/stats" | head -3)"
  fi
  echo $((end - start))
}

# compare NAME PROGRAM_A WORDS_A BYTES_A PROGRAM_B WORDS_B BYTES_B: RUNS
# alternating runs of each; sets med_a and med_b (ns).
compare() {
  local r a=() b=()
  resident "${files[@]}"
  for ((r = 0; r < runs; ++r)); do
    a+=("$(checked_ns "$2" "$3" "$4")")
    b+=("$(checked_ns "$5" "$6" "$7")")
  done
  med_a=$(printf '%s\n' "${a[@]}" | median)
  med_b=$(printf '%s\n' "${b[@]}" | median)
}

load=$(cut -d' ' -f1-3 /proc/loadavg)
size64M=$((64 << 20))
consumers "$work/64M" 1 65536 >"$work/c1"
manyRows=()
for count in 256 1000 8000; do
  consumers "$work/64M" $count 65536 >"$work/c$count"
  compare consumers "$corvel" "$work/c1" $size64M "$corvel" "$work/c$count" $size64M
  goal="shown"
  if ((count == 256)); then goal="at most 1.8"; elif ((count == 8000)); then goal="at most 25"; fi
  manyRows+=("$(awk -v n="$count" -v a="$med_a" -v b="$med_b" -v g="$goal" 'BEGIN {
    printf "| %d Discards of one 64 MiB file over one Discard | %.3f s / %.3f s | %.2f | %s |", n, b/1e9, a/1e9, b/a, g }')")
done

# plain_ns PROGRAM WORDS_FILE: the wall time (or with BLOCK_CLOCK=cpu the
# CPU time) of PROGRAM with the pipeline of WORDS_FILE, pinned, in $work,
# without --stats (which times every producer callback); the runs above
# checked that the same pipelines read every byte.
plain_ns() {
  local words start end ms
  mapfile -t words <"$2"
  if [[ $blockClock == cpu ]]; then
    (cd "$work" && taskset -c "$cpu" perf stat -x, -e task-clock -o "$work/clock" -- "$1" "${words[@]}") \
      >/dev/null 2>&1 || die "failed (exit $?): $1 $(head -c 200 "$2" | tr '\n' ' ')..."
    ms=$(awk -F, '$3 ~ /^task-clock/ {print $1}' "$work/clock")
    [[ -n $ms ]] || die "perf stat gave no task-clock for $1"
    awk -v m="$ms" 'BEGIN { printf "%d\n", m * 1e6 }'
    return
  fi
  start=$(date +%s%N)
  (cd "$work" && taskset -c "$cpu" "$1" "${words[@]}") >/dev/null 2>&1 ||
    die "failed (exit $?): $1 $(head -c 200 "$2" | tr '\n' ' ')..."
  end=$(date +%s%N)
  echo $((end - start))
}
# One consumer taking one block (1024 of 64 KiB), beyond one consumer's run:
# (COUNT consumers - one) / (COUNT - 1) / 1024, each program's runs in
# alternation with the other's.
programs=("$corvel")
[[ -z $baseline ]] || programs+=("$baseline")
blockRows=()
for count in 1000 8000; do
  declare -A took=()
  resident "${files[@]}"
  for ((r = 0; r < runs; ++r)); do
    for p in "${!programs[@]}"; do
      took[$p.1]+="$(plain_ns "${programs[$p]}" "$work/c1") "
      took[$p.n]+="$(plain_ns "${programs[$p]}" "$work/c$count") "
    done
  done
  perBlock=()
  for p in "${!programs[@]}"; do
    one=$(tr ' ' '\n' <<<"${took[$p.1]}" | grep . | median)
    many=$(tr ' ' '\n' <<<"${took[$p.n]}" | grep . | median)
    perBlock+=("$(awk -v o="$one" -v m="$many" -v n="$count" 'BEGIN { printf "%.1f", (m - o) / (n - 1) / 1024 }')")
  done
  if [[ -n $baseline ]]; then
    blockRows+=("$(awk -v n="$count" -v a="${perBlock[0]}" -v b="${perBlock[1]}" 'BEGIN {
      printf "| one consumer taking one 64 KiB block beyond one consumer'"'"'s run, %d consumers, baseline / this build | %.1f ns / %.1f ns | %.2f | at most 28 ns |", n, b, a, b/a }')")
  else
    blockRows+=("| one consumer taking one 64 KiB block beyond one consumer's run, $count consumers | ${perBlock[0]} ns | | at most 28 ns |")
  fi
done

chains 1 >"$work/h1"
chains 6000 >"$work/h6000"
chains 24000 >"$work/h24000"
compare chains "$corvel" "$work/h6000" 64 "$corvel" "$work/h24000" 64
long=$(awk -v a="$med_a" -v b="$med_b" 'BEGIN {
  printf "| 24000 chains, time per chain, over 6000 | %.3f s / %.3f s | %.2f | at most 1.4 |", b/1e9, a/1e9, (b/24000)/(a/6000) }')
# chain_peak COUNT: the peak resident set of COUNT chains, in KiB.
chain_peak() {
  local words
  mapfile -t words <"$work/h$1"
  (cd "$work" && peak_kib taskset -c "$cpu" "$corvel" "${words[@]}")
}
peak1=$(chain_peak 1)
peak6000=$(chain_peak 6000)
peak24000=$(chain_peak 24000)
chainPeak=$(awk -v o="$peak1" -v s="$peak6000" -v l="$peak24000" 'BEGIN {
  printf "| peak resident set, 1, 6000 and 24000 chains: per chain beyond the first | %d / %d / %d KiB | %.2f KiB | at most 1 KiB |", o, s, l, (l-o)/23999 }')

handOver=$(taskset -c "$cpu" "$scheduleBench" --benchmark_filter='HandOver/2$' \
  --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true 2>/dev/null |
  awk '/HandOver\/2_median/ {for (i = 1; i <= NF; ++i) if ($i ~ /items_per_second=/) {
         sub(/items_per_second=/, "", $i); v=$i; m=1
         if (v ~ /M\/s$/) {m=1e6} else if (v ~ /k\/s$/) {m=1e3}; sub(/[kM]?\/s$/, "", v)
         printf "%.1f", 1e9 / (v * m) }}')
[[ -n $handOver ]] || die "schedule_bench gave no figure"

emptyPeak=$(peak_kib taskset -c "$cpu" "$corvel" --plugin "$skipper" \
  "FileStreamer name=f filename=$work/empty blocksize=65536 ! Discard f. ! Skipper")
sparsePeak=$(PEAK_STDERR="$work/stats" peak_kib taskset -c "$cpu" "$corvel" --stats --plugin "$skipper" \
  "FileStreamer name=f filename=$work/sparse blocksize=65536 ! Discard f. ! Skipper")
grep -q "Discard0: 65537 elements, 4294967296 bytes in " "$work/stats" ||
  die "the Discard beside the skipper missed bytes: $(cat "$work/stats")"

baselineRows=()
if [[ -n $baseline ]]; then
  for b in 16 4096 65536; do
    file=$work/64M
    bytes=$size64M
    if ((b == 16)); then file=$work/32M bytes=$((32 << 20)); fi
    consumers "$file" 2 $b >"$work/two$b"
    compare two "$corvel" "$work/two$b" $bytes "$baseline" "$work/two$b" $bytes
    baselineRows+=("$(awk -v b="$b" -v a="$med_a" -v o="$med_b" 'BEGIN {
      printf "| two Discards, %d B blocks, baseline over this build | %.3f s / %.3f s | %.2f | at least 1.0 |", b, o/1e9, a/1e9, o/a }')")
  done
fi

{
  echo "Machine: $(machine); load average before the run: $load. Every command pinned to core $cpu; median of $runs alternating runs; files written in 1 MiB writes and resident; the per-block rows in $([[ $blockClock == cpu ]] && echo "CPU time (task-clock)" || echo "wall time")."
  echo
  echo "| figure | times | ratio | goal |"
  echo "| --- | ---: | ---: | --- |"
  for row in "${manyRows[@]}"; do echo "$row"; done
  for row in "${blockRows[@]}"; do echo "$row"; done
  echo "$long"
  echo "$chainPeak"
  for row in "${baselineRows[@]}"; do echo "$row"; done
  echo "| one hand-over between two consumers (schedule_bench) | $handOver ns | | at most 50 ns |"
  echo "| peak resident set, Discard beside a Skipper, 4 GiB sparse file, over an empty file | $sparsePeak KiB / $emptyPeak KiB | +$((sparsePeak - emptyPeak)) KiB | within 32 MiB |"
} | tee "$out/scaling.md"
