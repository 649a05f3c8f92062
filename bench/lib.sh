# Helpers shared by the benchmark scripts; sourced, not run. Every helper
# that runs a program fails the whole script when the program fails, so a
# failed run never shows up as a figure.
set -euo pipefail

die() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

# need PROGRAM [HOW]: fails unless PROGRAM is on the PATH (or a path to it).
need() { command -v "$1" >/dev/null 2>&1 || die "needs $1${2:+ ($2)}"; }

# The folder for results: $OUT, else build/bench beside the scripts.
results_dir() {
  local dir=${OUT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/bench}
  mkdir -p "$dir"
  echo "$dir"
}

# elapsed_ns CMD...: the wall time of CMD in nanoseconds, its output dropped.
elapsed_ns() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || die "failed (exit $?): $*"
  end=$(date +%s%N)
  echo $((end - start))
}

# peak_kib CMD...: the maximum resident set of CMD in KiB (GNU time); its
# standard error goes to $PEAK_STDERR if set.
peak_kib() {
  local record
  record=$(mktemp)
  /usr/bin/time -o "$record" -f %M "$@" >/dev/null 2>"${PEAK_STDERR:-/dev/null}" ||
    { rm -f "$record"; die "failed: $*"; }
  tail -1 "$record"
  rm -f "$record"
}

# write_test_file PATH MIB: MIB MiB of random bytes, written 1 MiB at a time.
# The page cache keeps a file in pieces of the size it was written in, and a
# file written in small pieces (as head -c writes) reads at half the speed,
# for every reader alike.
write_test_file() {
  dd if=/dev/urandom of="$1" bs=1M count="$2" iflag=fullblock status=none || die "cannot write $1"
}

# resident FILE...: reads each FILE into the page cache and fails unless all
# of its pages are there (fincore, util-linux), so that no timing reads the
# disk. Call it before every round of timings: pages can be evicted between
# them.
resident() {
  local file pages size page
  page=$(getconf PAGESIZE)
  for file; do
    cat "$file" >/dev/null
    pages=$(fincore --noheadings --raw --output PAGES "$file") || die "fincore failed on $file"
    size=$(stat -c %s "$file")
    ((pages == (size + page - 1) / page)) ||
      die "$file is not resident: $pages of $(((size + page - 1) / page)) pages (memory is short)"
  done
}

# Reads numbers, one per line; prints their median (integer).
median() { sort -n | awk '{a[NR]=$1} END {if (NR == 0) exit 1; print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}'; }

machine() {
  echo "$(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -sr)"
}
