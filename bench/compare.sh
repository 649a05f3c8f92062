#!/usr/bin/env bash
# Whole processes against whole processes, side by side in one run on one
# warm file, in alternation:
#   corvel-run 'FileStreamer filename=F blocksize=B ! Discard'
#   plain_loop F B          (std::ifstream, a fresh block per read)
#   dd if=F of=/dev/null bs=B
#   gst-launch-1.0 -q filesrc location=F blocksize=B ! fakesink
# at B = 16 B, 4 KiB, 64 KiB and 1 MiB. Prints medians and each peer's time
# over corvel-run's (above 1: corvel-run is faster) as a Markdown table and
# draws throughput against block size with gnuplot, when it is installed.
# Every run must succeed, and corvel-run and the plain loop must have read
# every byte.
#
#   bench/compare.sh [CORVEL_RUN [FILE]]
# CORVEL_RUN defaults to build/release/bin/corvel-run; plain_loop is taken
# from beside it. FILE defaults to 256 MiB of random bytes made in /tmp.
# RUNS (default 5) sets the runs per command at 4 KiB and above, SLOW_RUNS
# (default 3) at 16 B, where dd and gst-launch take half a minute a run.
# Results go to OUT (default
# build/bench): compare.md, compare.dat and throughput.png. Needs dd and
# gst-launch-1.0 (Debian's gstreamer1.0-tools).
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
corvel=${1:-$here/../build/release/bin/corvel-run}
file=${2:-}
runs=${RUNS:-5}
slowRuns=${SLOW_RUNS:-3}
out=$(results_dir)
plain=$(dirname "$corvel")/plain_loop
need "$corvel" "build the release preset"
need "$plain" "build the release preset"
need dd
need gst-launch-1.0 "apt-get install gstreamer1.0-tools"

if [[ -z $file ]]; then
  file=$(mktemp /tmp/primekit-compare-XXXXXX.bin)
  trap 'rm -f "$file"' EXIT
  head -c $((256 << 20)) /dev/urandom >"$file"
fi
size=$(stat -c %s "$file")
cat "$file" >/dev/null  # warm

sizes=(16 4096 65536 1048576)
peers=(corvel plain dd gst)
commandFor() {
  case $1 in
    corvel) echo "\"$corvel\" \"FileStreamer filename=$file blocksize=$2 ! Discard\"" ;;
    plain) echo "\"$plain\" \"$file\" $2" ;;
    dd) echo "dd if=\"$file\" of=/dev/null bs=$2" ;;
    gst) echo "gst-launch-1.0 -q filesrc location=\"$file\" blocksize=$2 ! fakesink" ;;
  esac
}

# Each reader reads the whole file, once per block size, before any timing.
for b in "${sizes[@]}"; do
  read=$("$corvel" --stats "FileStreamer filename=$file blocksize=$b ! Discard" 2>&1 >/dev/null) ||
    die "corvel-run failed: $read"
  grep -q " $size bytes in " <<<"$read" || die "corvel-run did not read every byte: $read"
  read=$("$plain" "$file" "$b") || die "plain_loop failed"
  [[ $read == "$size bytes"* ]] || die "plain_loop did not read every byte: $read"
done

declare -A times
for ((r = 0; r < runs; ++r)); do
  for b in "${sizes[@]}"; do
    ((b > 16 || r < slowRuns)) || continue
    for peer in "${peers[@]}"; do times[$peer.$b]+="$(eval "elapsed_ns $(commandFor "$peer" "$b")") "; done
  done
done
med() { tr ' ' '\n' <<<"${times[$1]}" | grep . | median; }

{
  echo "File: $((size >> 20)) MiB, warm; median of $runs runs each ($slowRuns at 16 B), in alternation. Machine: $(machine)."
  echo
  echo "| block size | corvel-run | plain loop | dd | gst-launch | plain loop / corvel-run | dd / corvel-run | gst-launch / corvel-run |"
  echo "| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
} >"$out/compare.md"
: >"$out/compare.dat"
for b in "${sizes[@]}"; do
  awk -v b="$b" -v c="$(med "corvel.$b")" -v p="$(med "plain.$b")" -v d="$(med "dd.$b")" \
      -v g="$(med "gst.$b")" -v s="$size" -v md="$out/compare.md" -v dat="$out/compare.dat" 'BEGIN {
    printf "| %d B | %.3f s | %.3f s | %.3f s | %.3f s | %.2f | %.2f | %.2f |\n", b, c/1e9, p/1e9, d/1e9, g/1e9, p/c, d/c, g/c >> md
    printf "%d %.1f %.1f %.1f %.1f\n", b, s/(c/1e9)/1e6, s/(p/1e9)/1e6, s/(d/1e9)/1e6, s/(g/1e9)/1e6 >> dat
  }'
done
cat "$out/compare.md"

if ! command -v gnuplot >/dev/null 2>&1; then
  echo "no gnuplot: the picture was not drawn (the table was)"
  exit 0
fi
gnuplot <<PLOT
set terminal pngcairo size 800,500 noenhanced
set output "$out/throughput.png"
set title "Streaming a warm file, whole processes: throughput against block size"
set xlabel "block size"
set ylabel "MB/s"
set logscale xy 2
set xtics ("16 B" 16, "256 B" 256, "4 KiB" 4096, "64 KiB" 65536, "1 MiB" 1048576)
set xrange [12:1400000]
set key bottom right
set grid
plot "$out/compare.dat" using 1:2 with linespoints lw 2 title "corvel-run FileStreamer ! Discard", \
     "" using 1:3 with linespoints lw 2 title "plain loop (ifstream, a fresh block per read)", \
     "" using 1:4 with linespoints lw 2 title "dd of=/dev/null", \
     "" using 1:5 with linespoints lw 2 title "gst-launch-1.0 filesrc ! fakesink"
PLOT
echo "picture: $out/throughput.png"
