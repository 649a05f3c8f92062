#!/usr/bin/env bash
# What --output-buffer buys when standard output is a file: at 16 B and
# 4 KiB blocks, pinned to one core, in alternation,
#   corvel-run 'FileStreamer filename=F blocksize=B ! Discard'
#   corvel-run 'FileStreamer filename=F blocksize=B ! Printer' >OUT
#   corvel-run --output-buffer 1M 'FileStreamer filename=F blocksize=B ! Printer' >OUT
# on a 4 MiB file (16 B) and a 256 MiB file (4 KiB), written in 1 MiB writes
# and resident. Both Printers' files must be byte for byte the same. Given a
# baseline build too, its three runs alternate with this build's, and each
# build has its rows.
#
#   bench/output_buffer.sh [CORVEL_RUN [BASELINE_CORVEL_RUN]]
# CORVEL_RUN defaults to build/release/bin/corvel-run. RUNS (default 7) sets
# the runs per command, CPU (default 2) the core. The output files go to
# OUTPUT_DIR (default a new folder in /tmp). CLOCK=cpu times the runs in CPU
# time (perf stat's task-clock, the kernel's writes included), which a loaded
# machine does not stretch as it does the wall time (the default,
# CLOCK=wall). Results go to OUT (default build/bench)/output_buffer.md.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
corvel=${1:-$here/../build/release/bin/corvel-run}
baseline=${2:-}
runs=${RUNS:-7}
cpu=${CPU:-2}
out=$(results_dir)
need "$corvel" "build the release preset"
[[ -z $baseline ]] || need "$baseline"
programs=("$corvel")
[[ -z $baseline ]] || programs+=("$baseline")
need taskset
need fincore "util-linux"
clock=${CLOCK:-wall}
[[ $clock == wall || $clock == cpu ]] || die "CLOCK is wall or cpu, not $clock"
[[ $clock == wall ]] || need perf "linux-perf, for CLOCK=cpu"

work=$(mktemp -d /tmp/primekit-output-XXXXXX)
trap 'rm -rf "$work"' EXIT
outputs=${OUTPUT_DIR:-$work}
write_test_file "$work/4" 4
write_test_file "$work/256" 256
fileFor() { if (($1 == 16)); then echo "$work/4"; else echo "$work/256"; fi; }

# timed_ns PROGRAM MODE B: one run, its output to a file in $outputs.
timed_ns() {
  local pipeline start end timer=()
  pipeline="FileStreamer filename=$(fileFor "$3") blocksize=$3"
  [[ $clock == wall ]] || timer=(perf stat -x, -e task-clock -o "$work/clock" --)
  start=$(date +%s%N)
  case $2 in
    discard) taskset -c "$cpu" "${timer[@]}" "$1" "$pipeline ! Discard" >/dev/null ;;
    printer) taskset -c "$cpu" "${timer[@]}" "$1" "$pipeline ! Printer" >"$outputs/printer" ;;
    buffered) taskset -c "$cpu" "${timer[@]}" "$1" --output-buffer 1M "$pipeline ! Printer" >"$outputs/buffered" ;;
  esac || die "corvel-run failed ($1, $2, $3 B)"
  end=$(date +%s%N)
  if [[ $clock == cpu ]]; then
    awk -F, '$3 ~ /^task-clock/ { printf "%d\n", $1 * 1e6 }' "$work/clock"
  else
    echo $((end - start))
  fi
}

load=$(cut -d' ' -f1-3 /proc/loadavg)
declare -A times
for b in 16 4096; do
  for ((r = 0; r < runs; ++r)); do
    resident "$(fileFor "$b")"
    for p in "${!programs[@]}"; do
      for mode in discard printer buffered; do
        times[$p.$mode.$b]+="$(timed_ns "${programs[$p]}" $mode $b) "
      done
      cmp -s "$outputs/printer" "$outputs/buffered" ||
        die "the two Printers wrote different bytes at $b B (${programs[$p]})"
    done
  done
done
med() { tr ' ' '\n' <<<"${times[$1]}" | grep . | median; }

{
  echo "Machine: $(machine); load average before the run: $load. Pinned to core $cpu; median of $runs runs each, in alternation, in $([[ $clock == cpu ]] && echo "CPU time (task-clock)" || echo "wall time"); output to a file in $(df --output=fstype "$outputs" | tail -1 | tr -d ' ') ($outputs)."
  echo
  echo "| build | block size | ! Discard | ! Printer | --output-buffer 1M ! Printer | buffered over Discard | buffered over Printer |"
  echo "| --- | ---: | ---: | ---: | ---: | ---: | ---: |"
  for b in 16 4096; do
    for p in "${!programs[@]}"; do
      awk -v build="$( ((p == 0)) && echo this || echo baseline)" -v b="$b" -v d="$(med "$p.discard.$b")" \
          -v p="$(med "$p.printer.$b")" -v o="$(med "$p.buffered.$b")" 'BEGIN {
        printf "| %s | %s | %.1f ms | %.1f ms | %.1f ms | %.2f | %.2f |\n", build, b == 16 ? "16 B" : "4 KiB", d/1e6, p/1e6, o/1e6, o/d, o/p }'
    done
  done
} | tee "$out/output_buffer.md"
