#!/usr/bin/env bash
# What one transform costs: the wall time of
#   corvel-run 'FileStreamer filename=F blocksize=B ! Identity ! Discard'
# against the same without the transform, side by side, in alternation,
# pinned to one core, at 64 KiB blocks (256 MiB) and at 16 B blocks
# (32 MiB); at 16 B also the instructions per element of each (callgrind,
# the difference between a 2 MiB and a 1 MiB file over the 65536 elements
# between them), when valgrind is installed. Identity is the tests' transform
# plugin (tests/support/TransformPlugin.cpp): with one consumer it hands
# out its input's own block, so what is measured is the transform's
# protocol and the host's nested pull, not a copy.
#
#   bench/transform.sh [CORVEL_RUN]
# CORVEL_RUN defaults to build/release/bin/corvel-run; the plugin is the one
# built beside it (../bench/Transforms.so). RUNS (default 15) sets the runs
# per command, CPU (default 4) the core. Results go to OUT (default
# build/bench)/transform.md.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
corvel=${1:-$here/../build/release/bin/corvel-run}
runs=${RUNS:-15}
cpu=${CPU:-4}
out=$(results_dir)
need "$corvel" "build the release preset"
need taskset
need fincore "util-linux"
plugin=$(dirname "$corvel")/../bench/Transforms.so
[[ -f $plugin ]] || die "no $plugin (build the release preset)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CACHE_HOME=$work/cache
write_test_file "$work/big" 256
write_test_file "$work/small" 32
write_test_file "$work/1m" 1
write_test_file "$work/2m" 2

# ms FILE BLOCKSIZE TRANSFORM: milliseconds of one run ("" for none).
ms() {
  local pipeline="FileStreamer filename=$1 blocksize=$2 ${3:+! $3 }! Discard"
  echo $(($(elapsed_ns taskset -c "$cpu" "$corvel" --plugin "$plugin" "$pipeline") / 1000000))
}

# instructions FILE BLOCKSIZE TRANSFORM: callgrind's count of the run.
instructions() {
  local pipeline="FileStreamer filename=$1 blocksize=$2 ${3:+! $3 }! Discard"
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$corvel" --plugin "$plugin" \
    "$pipeline" 2>&1 | awk '/Collected/ { print $NF }'
}

{
  echo "Machine: $(machine); load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)."
  echo "Pinned to core $cpu; median of $runs runs each, in alternation."
  echo
  echo "| file, block size | FileStreamer ! Discard | FileStreamer ! Identity ! Discard | ratio |"
  echo "| ---: | ---: | ---: | ---: |"
  for row in "big 65536 256 MiB, 64 KiB" "small 16 32 MiB, 16 B"; do
    read -r file block label <<<"$row"
    resident "$work/$file"
    plain=() through=()
    for ((r = 0; r < runs; ++r)); do
      plain+=("$(ms "$work/$file" "$block" "")")
      through+=("$(ms "$work/$file" "$block" Identity)")
    done
    a=$(printf '%s\n' "${plain[@]}" | median)
    b=$(printf '%s\n' "${through[@]}" | median)
    echo "| $label | $a ms | $b ms | $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", (a ? b / a : 0) }') |"
    if [[ $block == 16 ]]; then
      per=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.1f", (b - a) * 1e6 / (32 * 1048576 / 16) }')
      echo
      echo "At 16 B, one transform costs $per ns per element (the difference over the 2,097,152 elements of 32 MiB)."
    fi
  done
  if command -v valgrind >/dev/null 2>&1; then
    echo
    echo "| instructions per element at 16 B (callgrind, 2 MiB less 1 MiB over 65536 elements) | |"
    echo "| --- | ---: |"
    for transform in "" Identity; do
      one=$(instructions "$work/1m" 16 "$transform")
      two=$(instructions "$work/2m" 16 "$transform")
      echo "| FileStreamer ! ${transform:+$transform ! }Discard | $(((${two//,/} - ${one//,/}) / 65536)) |"
    done
  fi
} | tee "$out/transform.md"
