#!/usr/bin/env bash
# The soak run: four consumers of one stream whose speeds change at random
# (the Pacer sink of bench/PacerPlugin.cpp, each with its own sequence of
# speeds) read a sparse file of SIZE_GIB GiB (default 16) at 64 KiB blocks to
# its end. The resident set is sampled every 0.1 s; the run must succeed and
# every consumer must have read every byte.
#
#   bench/soak.sh [CORVEL_RUN]
# CORVEL_RUN defaults to build/release/bin/corvel-run; the Pacer plugin is
# taken from the build tree beside it. Results go to OUT (default
# build/bench): soak.md, soak.dat and soak.png (with gnuplot).
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
corvel=${1:-$here/../build/release/bin/corvel-run}
pacer=$(dirname "$corvel")/../bench/Pacer.so
size=$((${SIZE_GIB:-16} << 30))
out=$(results_dir)
need "$corvel" "build the release preset"
[[ -f $pacer ]] || die "needs $pacer (build the release preset)"

file=$(mktemp /tmp/primekit-soak-XXXXXX.bin)
stats=$(mktemp)
trap 'rm -f "$file" "$stats"' EXIT
truncate -s "$size" "$file"

pipeline="FileStreamer name=f filename=$file blocksize=65536 ! Pacer variation=1"
for v in 2 3 4; do pipeline+=" f. ! Pacer variation=$v"; done
start=$(date +%s%N)
"$corvel" --plugin "$pacer" --stats "$pipeline" >/dev/null 2>"$stats" &
run=$!
: >"$out/soak.dat"
while kill -0 "$run" 2>/dev/null; do
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$run/status" 2>/dev/null || true)
  [[ -n $rss ]] && echo "$(( ($(date +%s%N) - start) / 1000000 )) $rss" >>"$out/soak.dat"
  sleep 0.1
done
wait "$run" || die "the soak run failed: $(cat "$stats")"
end=$(date +%s%N)
[[ $(grep -c " $size bytes in " "$stats") == 4 ]] || die "a consumer missed bytes: $(cat "$stats")"

{
  echo "Machine: $(machine)."
  echo
  awk -v s="$size" -v t="$(( (end - start) / 1000000 ))" 'NR == 1 {min = $2} {if ($2 > max) max = $2; if ($2 < min) min = $2; n++}
    END {printf "Four Pacer consumers of a %d GiB sparse file, 64 KiB blocks: %.1f s, every consumer read all %.0f bytes; resident set sampled %d times, %d to %d KiB.\n", s / 2^30, t / 1000, s, n, min, max}' \
    "$out/soak.dat"
} | tee "$out/soak.md"

if command -v gnuplot >/dev/null 2>&1; then
  gnuplot <<PLOT
set terminal pngcairo size 800,400 noenhanced
set output "$out/soak.png"
set title "Four consumers at changing speeds: resident set over time"
set xlabel "time (s)"
set ylabel "resident set (MiB)"
set yrange [0:*]
set grid
plot "$out/soak.dat" using (\$1/1000):(\$2/1024) with lines lw 2 title "corvel-run"
PLOT
  echo "picture: $out/soak.png"
else
  echo "no gnuplot: the picture was not drawn (the table was)"
fi
