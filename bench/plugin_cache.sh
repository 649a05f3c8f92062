#!/usr/bin/env bash
# What the plugin cache saves at start-up: the wall time of one short
# corvel-run (a 1-byte file into Discard, through Primekit, the one plugin
# found by search) trusting a filled cache, against the same run with no
# cache (no absolute XDG_CACHE_HOME and no HOME: each run loads every
# plugin found in a scanner child first). Pinned to one core, the two
# alternating, $PER runs per batch, median of $ROUNDS batches.
# Usage: bench/plugin_cache.sh [BUILD_DIR] (default build/release)
source "$(dirname "$0")/lib.sh"
build=${1:-$(cd "$(dirname "$0")/.." && pwd)/build/release}
run=$build/bin/corvel-run
[[ -x $run ]] || die "no corvel-run in $build (build the release preset)"
need taskset
core=${CORE:-3}
rounds=${ROUNDS:-11}
per=${PER:-40}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'x' >"$work/input"
pipeline="FileStreamer filename=$work/input blocksize=64 ! Discard"
XDG_CACHE_HOME=$work/cache "$run" "$pipeline" || die "the first run failed"
[[ -f $work/cache/corvel/corvel-run-plugins ]] || die "the first run wrote no cache"

# batch ENV...: microseconds per run of $PER runs with the environment ENV.
batch() {
  local total=0 i
  for ((i = 0; i < per; ++i)); do
    total=$((total + $(elapsed_ns env "$@" taskset -c "$core" "$run" "$pipeline")))
  done
  echo $((total / per / 1000))
}
cached=() uncached=()
for ((r = 0; r < rounds; ++r)); do
  cached+=("$(batch XDG_CACHE_HOME="$work/cache")")
  uncached+=("$(batch -u HOME XDG_CACHE_HOME=relative)")
done
echo "machine: $(machine)"
echo "with the cache:  $(printf '%s\n' "${cached[@]}" | median) us per run"
echo "without a cache: $(printf '%s\n' "${uncached[@]}" | median) us per run"
