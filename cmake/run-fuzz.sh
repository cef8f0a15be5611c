#!/usr/bin/env bash
# Runs one libFuzzer target for a fixed time over a fresh corpus seeded from the
# committed seeds; any crash, abort, leak, 2 s hang or OOM fails the test.
set -euo pipefail
fuzzer=$1 corpus=$2 seconds=$3 seeds=${4:-}
rm -rf "$corpus" && mkdir -p "$corpus"
[ -n "$seeds" ] && [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
exec "$fuzzer" -max_total_time="$seconds" -timeout=2 -rss_limit_mb=2048 -print_final_stats=1 "$corpus"
