#!/usr/bin/env bash
# Times whole processes on one warm file, in alternation:
#   corvel-run 'FileStreamer filename=F blocksize=B ! Discard'
#   dd if=F of=/dev/null bs=B
# at B = 16 B .. 1 MiB; prints medians, throughputs and ratios as a Markdown
# table and draws throughput against block size with gnuplot.
#
#   bench/compare_dd.sh [--plot-only] [CORVEL_RUN] [FILE]
# CORVEL_RUN defaults to build/release/bin/corvel-run (the release preset);
# FILE defaults to 256 MiB of random bytes made in /tmp (large enough that
# process start-up does not dominate).
# --plot-only redraws the picture from the last results. RUNS (default 5)
# sets the runs per command. Results go to bench/results/dd_comparison.md
# and bench/results/throughput.png.
# gnuplot is installed with apt-get when missing and we are root; otherwise
# install gnuplot-nox and run again (the table is written either way).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
plotOnly=
if [[ ${1:-} == --plot-only ]]; then plotOnly=1; shift; fi
corvel=${1:-$here/../build/release/bin/corvel-run}
file=${2:-}
runs=${RUNS:-5}
out=$here/results
mkdir -p "$out"

plot() {
  if ! command -v gnuplot >/dev/null 2>&1; then
    if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null 2>&1; then
      apt-get install -y --no-install-recommends gnuplot-nox >/dev/null 2>&1 ||
        { apt-get update >/dev/null 2>&1 && apt-get install -y --no-install-recommends gnuplot-nox >/dev/null 2>&1; } || true
    fi
  fi
  if ! command -v gnuplot >/dev/null 2>&1; then
    echo "gnuplot not found: install gnuplot-nox (apt-get install gnuplot-nox) for the picture"
    return
  fi
  gnuplot <<PLOT
set terminal pngcairo size 800,500 noenhanced
set output "$out/throughput.png"
set title "Streaming a warm file: throughput against block size"
set xlabel "block size"
set ylabel "MB/s"
set logscale xy 2
set xtics ("16 B" 16, "256 B" 256, "4 KiB" 4096, "64 KiB" 65536, "1 MiB" 1048576)
set xrange [12:1400000]
set key bottom right
set grid
plot "$out/throughput.dat" using 1:2 with linespoints lw 2 title "corvel-run FileStreamer ! Discard", \
     "$out/throughput.dat" using 1:3 with linespoints lw 2 title "dd of=/dev/null"
PLOT
  echo "picture: $out/throughput.png"
}
if [[ -n $plotOnly ]]; then
  plot
  exit 0
fi

made=
if [[ -z $file ]]; then
  file=$(mktemp /tmp/primekit-dd-XXXXXX.bin)
  made=$file
  head -c $((256 << 20)) /dev/urandom >"$file"
fi
trap '[[ -n $made ]] && rm -f "$made"' EXIT
size=$(stat -c %s "$file")
cat "$file" >/dev/null  # warm

# Elapsed nanoseconds of one command, its output discarded.
elapsed() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s%N)
  echo $((end - start))
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}'; }

sizes=(16 256 4096 65536 1048576)
declare -A corvelTimes ddTimes
for ((r = 0; r < runs; ++r)); do
  for b in "${sizes[@]}"; do
    corvelTimes[$b]+="$(elapsed "$corvel" "FileStreamer filename=$file blocksize=$b ! Discard") "
    ddTimes[$b]+="$(elapsed dd if="$file" of=/dev/null bs="$b") "
  done
done

table=$out/dd_comparison.md
data=$out/throughput.dat
{
  echo "File: $((size >> 20)) MiB, warm; median of $runs runs each, in alternation."
  echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -sr)."
  echo
  echo "| block size | corvel-run | dd | corvel-run MB/s | dd MB/s | ratio (dd time / corvel-run time) |"
  echo "| ---: | ---: | ---: | ---: | ---: | ---: |"
} >"$table"
: >"$data"
for b in "${sizes[@]}"; do
  c=$(tr ' ' '\n' <<<"${corvelTimes[$b]}" | grep . | median)
  d=$(tr ' ' '\n' <<<"${ddTimes[$b]}" | grep . | median)
  awk -v b="$b" -v c="$c" -v d="$d" -v s="$size" 'BEGIN {
    printf "| %d B | %.3f s | %.3f s | %.0f | %.0f | %.2f |\n", b, c/1e9, d/1e9, s/(c/1e9)/1e6, s/(d/1e9)/1e6, d/c
  }' >>"$table"
  awk -v b="$b" -v c="$c" -v d="$d" -v s="$size" 'BEGIN {
    printf "%d %.1f %.1f\n", b, s/(c/1e9)/1e6, s/(d/1e9)/1e6 }' >>"$data"
done
cat "$table"

plot
