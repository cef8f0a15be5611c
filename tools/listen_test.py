#!/usr/bin/python3
"""tools/listen.py against what it promises: files under TMPDIR, each the
tool server's float WAV form (fmt with its extension size, a fact chunk),
never above full scale, and sox reads them without a warning. The three
sampled ids once played a stand-in key that clipped.

    tools/listen_test.py --build build/release
"""
import argparse
import array
import os
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
IDS = ["piano", "lofi", "bedroom-felt", "vorn-piano-as-lofi", "vorn-kit-dust"]


def chunks(data):
    at = 12
    while at + 8 <= len(data):
        name, size = data[at:at + 4], struct.unpack_from("<I", data, at + 4)[0]
        yield name, data[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)


def check(path):
    data = open(path, "rb").read()
    problems = []
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        return ["not a RIFF/WAVE file"]
    found = dict(chunks(data))
    fmt = found.get(b"fmt ", b"")
    if len(fmt) != 18 or struct.unpack_from("<HHIIHHH", fmt) [0] != 3 or struct.unpack_from("<H", fmt, 16)[0] != 0:
        problems.append("fmt is not 32-bit float with an empty extension")
    samples = array.array("f")
    samples.frombytes(found.get(b"data", b""))
    channels = struct.unpack_from("<H", fmt, 2)[0] if len(fmt) >= 4 else 0
    fact = found.get(b"fact", b"")
    if len(fact) != 4 or not channels or struct.unpack("<I", fact)[0] != len(samples) // channels:
        problems.append("no fact chunk with the frame count")
    if not samples or max(abs(s) for s in samples) >= 1.0:
        problems.append("empty, or at or above full scale")
    sox = subprocess.run(["sox", path, "-n", "stat"], capture_output=True, text=True)
    warnings = [line for line in sox.stderr.splitlines() if "WARN" in line or "clipped" in line]
    if sox.returncode != 0 or warnings:
        problems.append("sox: " + " ".join(warnings or [sox.stderr.strip()]))
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build/release"))
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, TMPDIR=tmp)
        run = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "listen.py"), "--build", args.build,
                              "--no-build"] + IDS, env=env, capture_output=True, text=True)
        if run.returncode != 0:
            print(run.stdout + run.stderr, file=sys.stderr)
            return 1
        out = os.path.join(tmp, "vorn-listen")
        failures = 0
        for name in IDS:
            path = os.path.join(out, name + ".wav")
            problems = ["missing"] if not os.path.exists(path) else check(path)
            for p in problems:
                print(f"{name}: {p}", file=sys.stderr)
            failures += bool(problems)
        leftovers = [e for e in os.listdir(tmp) if e != "vorn-listen"]
        if leftovers:
            print("left behind in TMPDIR: " + ", ".join(leftovers), file=sys.stderr)
            failures += 1
        unknown = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "listen.py"), "--build", args.build,
                                  "--no-build", "no-such-id"], env=env, capture_output=True, text=True)
        if unknown.returncode != 2 or "unknown id: no-such-id" not in unknown.stderr:
            print("an unknown id is not refused: " + unknown.stderr, file=sys.stderr)
            failures += 1
    print("listen: %d of %d files as the tool server writes them" % (len(IDS) - failures, len(IDS)))
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
