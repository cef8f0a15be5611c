#!/usr/bin/env bash
# Runs one libFuzzer target for a fixed time over a fresh corpus seeded from the
# committed seeds; any crash, abort, sanitizer report, leak, hang (one input
# past 2 s, or past VORN_FUZZ_HANG) or OOM fails the test. The input that
# failed is kept in <work>/artifacts and its path printed, to become a test
# case.
set -euo pipefail
fuzzer=$1 work=$2 seconds=$3 seeds=${4:-} hang=${VORN_FUZZ_HANG:-2}
rm -rf "$work" && mkdir -p "$work/corpus" "$work/artifacts"
if [ -n "$seeds" ]; then
  [ -d "$seeds" ] || { echo "run-fuzz: no seed folder $seeds" >&2; exit 1; }
  cp -r "$seeds"/. "$work/corpus"/
fi
exec "$fuzzer" -max_total_time="$seconds" -timeout="$hang" -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus"
