#!/usr/bin/env bash
# The run model's figures: consumers of one stream running together.
#   - peak memory against file size for one, two and four consumers at
#     64 KiB blocks (and the same for an older build, if given);
#   - resident memory over time of two consumers of an endless source;
#   - two Printers of one 1 GiB file against one Printer;
#   - one consumer against an older build at 16 B, 4 KiB and 64 KiB blocks,
#     side by side in one run.
# Every run must succeed, and every consumer must have read every byte.
#
#   bench/run_model.sh [CORVEL_RUN [BASELINE_CORVEL_RUN]]
# CORVEL_RUN defaults to build/release/bin/corvel-run. RUNS (default 5) sets
# the timed runs. Results go to OUT (default build/bench): run_model.md,
# memory.dat, endless.dat and memory.png (with gnuplot). Needs GNU time and
# about 2 GiB in /tmp.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
corvel=${1:-$here/../build/release/bin/corvel-run}
baseline=${2:-}
runs=${RUNS:-5}
out=$(results_dir)
need "$corvel" "build the release preset"
need /usr/bin/time "GNU time"
[[ -z $baseline ]] || need "$baseline"

work=$(mktemp -d /tmp/primekit-run-model-XXXXXX)
trap 'rm -rf "$work"' EXIT
head -c $((1 << 30)) /dev/urandom >"$work/1024"
for mib in 256 512; do head -c $((mib << 20)) "$work/1024" >"$work/$mib"; done
: >"$work/0"
cat "$work"/* >/dev/null  # warm

# pipeline FILE CONSUMERS SINK BLOCKSIZE
pipeline() {
  local text="FileStreamer name=f filename=$1 blocksize=$4 ! $3" i
  for ((i = 1; i < $2; ++i)); do text+=" f. ! $3"; done
  echo "$text"
}

# checked_peak PROGRAM FILE CONSUMERS: peak KiB of a run of Discards, after
# checking from --stats that each consumer read the whole file.
checked_peak() {
  local size peak
  size=$(stat -c %s "$2")
  peak=$(PEAK_STDERR="$work/stats" peak_kib "$1" --stats "$(pipeline "$2" "$3" Discard 65536)")
  [[ $(grep -c " $size bytes in " "$work/stats") == "$3" ]] ||
    die "a consumer missed bytes of $2: $(cat "$work/stats")"
  echo "$peak"
}

sizes=(0 256 512 1024)
: >"$out/memory.dat"
for mib in "${sizes[@]}"; do
  row="$mib"
  for consumers in 1 2 4; do row+=" $(checked_peak "$corvel" "$work/$mib" "$consumers")"; done
  [[ -z $baseline ]] || row+=" $(checked_peak "$baseline" "$work/$mib" 2)"
  echo "$row" >>"$out/memory.dat"
done

# Two consumers of /dev/zero for ten seconds: resident KiB twice a second.
"$corvel" "$(pipeline /dev/zero 2 Discard 65536)" &
endless=$!
: >"$out/endless.dat"
for ((tick = 1; tick <= 20; ++tick)); do
  sleep 0.5
  kill -0 "$endless" 2>/dev/null || die "the endless run stopped by itself"
  echo "$tick $(awk '/VmRSS/ {print $2}' "/proc/$endless/status")" >>"$out/endless.dat"
done
kill "$endless"
wait "$endless" 2>/dev/null || true

# Medians of RUNS alternating runs of each command given as a quoted string.
declare -A times
timed() {
  local r command
  for ((r = 0; r < runs; ++r)); do
    for command in "$@"; do times[$command]+="$(eval "elapsed_ns $command") "; done
  done
}
med() { tr ' ' '\n' <<<"${times[$1]}" | grep . | median; }

onePrinter="\"$corvel\" \"$(pipeline "$work/1024" 1 Printer 65536)\""
twoPrinters="\"$corvel\" \"$(pipeline "$work/1024" 2 Printer 65536)\""
timed "$onePrinter" "$twoPrinters"

oneConsumer=()
if [[ -n $baseline ]]; then
  for b in 16 4096 65536; do
    oneConsumer+=("\"$corvel\" \"$(pipeline "$work/256" 1 Discard $b)\""
                  "\"$baseline\" \"$(pipeline "$work/256" 1 Discard $b)\"")
  done
  timed "${oneConsumer[@]}"
fi

{
  echo "Machine: $(machine). Median of $runs runs, alternating."
  echo
  echo "Peak resident set, KiB, 64 KiB blocks, Discard consumers:"
  echo
  echo "| file | one consumer | two consumers | four consumers |${baseline:+ two consumers, baseline |}"
  echo "| ---: | ---: | ---: | ---: |${baseline:+ ---: |}"
  while read -r mib one two four old; do
    echo "| $mib MiB | $one | $two | $four |${baseline:+ $old |}"
  done <"$out/memory.dat"
  awk 'NR == 1 {e1=$2; e2=$3; e4=$4} {d2=$3-e2; d4=$4-e4; if (d2>m2) m2=d2; if (d4>m4) m4=d4}
       END {printf "\nMost above the empty file: two consumers %d KiB, four consumers %d KiB.\n", m2, m4}' \
    "$out/memory.dat"
  echo
  awk 'NR == 2 {first=$2} {if ($2>max) max=$2; if (min==0 || $2<min) min=$2; last=$2}
       END {printf "Two consumers of /dev/zero, resident set sampled every 0.5 s for 10 s: %d to %d KiB (%d at 1 s, %d at 10 s).\n", min, max, first, last}' \
    "$out/endless.dat"
  echo
  awk -v one="$(med "$onePrinter")" -v two="$(med "$twoPrinters")" 'BEGIN {
    printf "1 GiB at 64 KiB blocks to /dev/null: one Printer %.3f s, two Printers %.3f s: %.2fx.\n", one/1e9, two/1e9, two/one }'
  if [[ -n $baseline ]]; then
    echo
    echo "One consumer, 256 MiB to Discard, against the baseline build:"
    echo
    echo "| block size | this build | baseline | baseline time / this build's |"
    echo "| ---: | ---: | ---: | ---: |"
    for ((i = 0; i < ${#oneConsumer[@]}; i += 2)); do
      b=$(sed -E 's/.*blocksize=([0-9]+).*/\1/' <<<"${oneConsumer[i]}")
      awk -v b="$b" -v c="$(med "${oneConsumer[i]}")" -v o="$(med "${oneConsumer[i+1]}")" 'BEGIN {
        printf "| %d B | %.3f s | %.3f s | %.2f |\n", b, c/1e9, o/1e9, o/c }'
    done
  fi
} | tee "$out/run_model.md"

if command -v gnuplot >/dev/null 2>&1; then
  gnuplot <<PLOT
set terminal pngcairo size 800,500 noenhanced
set output "$out/memory.png"
set title "Peak resident set against file size, 64 KiB blocks"
set xlabel "file size (MiB)"
set ylabel "peak resident set (MiB, log scale)"
set logscale y
set yrange [2:2048]
set key right center
set grid
plot "$out/memory.dat" using 1:(\$2/1024) with linespoints lw 2 title "one consumer", \
     "" using 1:(\$3/1024) with linespoints lw 2 title "two consumers", \
     "" using 1:(\$4/1024) with linespoints lw 2 title "four consumers"${baseline:+, \\
     \"\" using 1:(\$5/1024) with linespoints lw 2 dt 2 title \"two consumers, one after another (before)\"}
PLOT
  echo "picture: $out/memory.png"
else
  echo "no gnuplot: the picture was not drawn (the table was)"
fi
