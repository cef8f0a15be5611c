#!/bin/sh
# The main job's first step: the release vorn-mcp driven as an agent client
# drives it, over a pipe. It renders "glass" into the build's scratch folder
# and prints the answer's text, the WAV's path and ffprobe's stream line.
#   main_job.sh <vorn-mcp> <scratch folder>
set -eu
exe=$1
scratch=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/library"

# A private HOME keeps the usage marks out of the person's own support folder.
printf '%s\n' \
  '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"main-job","version":"1.0"}}}' \
  '{"jsonrpc":"2.0","method":"notifications/initialized"}' \
  '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"render_phrase","arguments":{"instrument":"glass"}}}' |
  HOME="$work/home" "$exe" --library "$work/library" --scratch "$scratch" >"$work/replies"

/usr/bin/python3 - "$work/replies" "$work/wav" <<'EOF'
import json, sys
for line in open(sys.argv[1]):
    reply = json.loads(line)
    if reply.get("id") != 2:
        continue
    result = reply["result"]
    if result.get("isError"):
        sys.exit("render_phrase failed: " + result["content"][0]["text"])
    print(result["content"][0]["text"])
    print("WAV:", result["structuredContent"]["wav"])
    open(sys.argv[2], "w").write(result["structuredContent"]["wav"])
    break
else:
    sys.exit("render_phrase gave no answer")
EOF
ffprobe -hide_banner "$(cat "$work/wav")" 2>&1 | grep 'Stream #'
