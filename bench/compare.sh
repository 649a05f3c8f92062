#!/usr/bin/env bash
# Whole processes against whole processes, side by side in one run, each
# command pinned to the same core, in alternation, on files written in 1 MiB
# writes and checked resident before every round (32 MiB at 16 B, 256 MiB at
# 256 B, 512 MiB at 4 KiB, 1 GiB above):
#   corvel-run 'FileStreamer filename=F blocksize=B ! Discard'
#   plain_loop F B          (std::ifstream into one reused buffer)
#   read_loop F B           (read() into one reused page-aligned buffer)
#   dd if=F of=/dev/null bs=B
#   gst-launch-1.0 -q filesrc location=F blocksize=B ! fakesink
# at B = 16 B, 256 B, 4 KiB, 64 KiB, 1 MiB, 8 MiB and 128 MiB. Prints
# medians and each peer's time over corvel-run's (above 1: corvel-run is
# faster) as a Markdown table and draws throughput against block size with
# gnuplot, when it is installed. Every run must succeed, and corvel-run and
# the two loops must have read every byte. The order of the peers turns
# from round to round.
#
#   bench/compare.sh [CORVEL_RUN]
# CORVEL_RUN defaults to build/release/bin/corvel-run; plain_loop and
# read_loop are taken from beside it. RUNS (default 5) sets the runs per
# command, CPU (default 2) the core, SIZES (default all seven) the block
# sizes. Results go to OUT (default build/bench): compare.md, compare.dat
# and throughput.png. Needs dd, taskset, fincore and gst-launch-1.0
# (tools/install-dependencies installs them).
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
corvel=${1:-$here/../build/release/bin/corvel-run}
runs=${RUNS:-5}
cpu=${CPU:-2}
out=$(results_dir)
plain=$(dirname "$corvel")/plain_loop
readLoop=$(dirname "$corvel")/read_loop
need "$corvel" "build the release preset"
need "$plain" "build the release preset"
need "$readLoop" "build the release preset"
need dd
need taskset
need gst-launch-1.0 "apt-get install gstreamer1.0-tools"
need fincore "util-linux"

work=$(mktemp -d /tmp/primekit-compare-XXXXXX)
trap 'rm -rf "$work"' EXIT
fileFor() {
  case $1 in
    16) echo "$work/32" ;;
    256) echo "$work/256" ;;
    4096) echo "$work/512" ;;
    *) echo "$work/1024" ;;
  esac
}
read -r -a sizes <<<"${SIZES:-16 256 4096 65536 1048576 8388608 134217728}"
files=()
for b in "${sizes[@]}"; do
  file=$(fileFor "$b")
  if [[ ! -e $file ]]; then
    write_test_file "$file" "$(basename "$file")"
    files+=("$file")
  fi
done
resident "${files[@]}"

peers=(corvel plain read dd gst)
commandFor() {
  local file
  file=$(fileFor "$2")
  case $1 in
    corvel) echo "taskset -c $cpu \"$corvel\" \"FileStreamer filename=$file blocksize=$2 ! Discard\"" ;;
    plain) echo "taskset -c $cpu \"$plain\" \"$file\" $2" ;;
    read) echo "taskset -c $cpu \"$readLoop\" \"$file\" $2" ;;
    dd) echo "taskset -c $cpu dd if=\"$file\" of=/dev/null bs=$2" ;;
    gst) echo "taskset -c $cpu gst-launch-1.0 -q filesrc location=\"$file\" blocksize=$2 ! fakesink" ;;
  esac
}

# Each reader reads the whole file, once per block size, before any timing.
for b in "${sizes[@]}"; do
  file=$(fileFor "$b")
  size=$(stat -c %s "$file")
  read=$("$corvel" --stats "FileStreamer filename=$file blocksize=$b ! Discard" 2>&1 >/dev/null) ||
    die "corvel-run failed: $read"
  grep -q " $size bytes in " <<<"$read" || die "corvel-run did not read every byte: $read"
  for loop in "$plain" "$readLoop"; do
    read=$("$loop" "$file" "$b") || die "$loop failed"
    [[ $read == "$size bytes"* ]] || die "$loop did not read every byte: $read"
  done
done

load=$(cut -d' ' -f1-3 /proc/loadavg)
declare -A times
for ((r = 0; r < runs; ++r)); do
  resident "${files[@]}"
  for b in "${sizes[@]}"; do
    # Each round starts with another peer: the first run at a block size
    # after the smaller ones can pay for the memory they left (seen at
    # 128 MiB: up to 15 times as long), and no peer should always be it.
    for ((k = 0; k < ${#peers[@]}; ++k)); do
      peer=${peers[(k + r) % ${#peers[@]}]}
      times[$peer.$b]+="$(eval "elapsed_ns $(commandFor "$peer" "$b")") "
    done
  done
done
med() { tr ' ' '\n' <<<"${times[$1]}" | grep . | median; }

{
  echo "Files written in 1 MiB writes and resident: 32 MiB at 16 B, 256 MiB at 256 B, 512 MiB at 4 KiB, 1 GiB above; every command pinned to core $cpu; median of $runs runs each, in alternation. Machine: $(machine); load average before the run: $load."
  echo
  echo "| block size | corvel-run | dd / corvel-run | gst-launch / corvel-run | plain loop / corvel-run | read() / corvel-run |"
  echo "| ---: | ---: | ---: | ---: | ---: | ---: |"
} >"$out/compare.md"
: >"$out/compare.dat"
for b in "${sizes[@]}"; do
  size=$(stat -c %s "$(fileFor "$b")")
  awk -v b="$b" -v c="$(med "corvel.$b")" -v p="$(med "plain.$b")" -v r="$(med "read.$b")" \
      -v d="$(med "dd.$b")" -v g="$(med "gst.$b")" -v s="$size" -v md="$out/compare.md" \
      -v dat="$out/compare.dat" 'BEGIN {
    rate = s / (c / 1e9) / 1048576
    shown = rate >= 1024 ? sprintf("%.1f GiB/s", rate / 1024) : sprintf("%.0f MiB/s", rate)
    size = b >= 1048576 ? sprintf("%d MiB", b / 1048576) : b >= 1024 ? sprintf("%d KiB", b / 1024) : sprintf("%d B", b)
    printf "| %s | %s | %.2f | %.2f | %.2f | %.2f |\n", size, shown, d/c, g/c, p/c, r/c >> md
    printf "%d %.1f %.1f %.1f %.1f %.1f\n", b, s/(c/1e9)/1e6, s/(p/1e9)/1e6, s/(r/1e9)/1e6, s/(d/1e9)/1e6, s/(g/1e9)/1e6 >> dat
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
set xtics ("16 B" 16, "256 B" 256, "4 KiB" 4096, "64 KiB" 65536, "1 MiB" 1048576, "8 MiB" 8388608, "128 MiB" 134217728)
set xrange [12:180000000]
set key bottom right
set grid
plot "$out/compare.dat" using 1:2 with linespoints lw 2 title "corvel-run FileStreamer ! Discard", \
     "" using 1:3 with linespoints lw 2 title "plain loop (ifstream into one reused buffer)", \
     "" using 1:4 with linespoints lw 2 title "read() into one buffer", \
     "" using 1:5 with linespoints lw 2 title "dd of=/dev/null", \
     "" using 1:6 with linespoints lw 2 title "gst-launch-1.0 filesrc ! fakesink"
PLOT
echo "picture: $out/throughput.png"
