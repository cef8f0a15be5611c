#!/usr/bin/python3
"""Voices the shipped characters: builds the
vorn_characters_render tool (instrument/tools/characters_render.cpp) in a
release build, renders the test signal through each character on a
5 x 5 axis grid to WAV, and fits each `loudness` gain.

    tools/characters_render.py [--build build/release] [--out /tmp/characters]
                               [--ffmpeg] [--fit] [id ...]

--fit renders with the loudness gains at 0 dB and prints, per character, the
least-squares polynomial of degree 2 in x and y that brings every grid point
to the dry signal's loudness. --ffmpeg measures each WAV with ffmpeg's
ebur128 filter instead of the tool's in-process measure.
"""
import argparse
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build(build_dir):
    subprocess.run(["cmake", "--build", build_dir, "--target", "vorn_characters_render"], check=True)
    return os.path.join(build_dir, "instrument", "vorn_characters_render")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build/release"))
    ap.add_argument("--out", default="/tmp/characters")
    ap.add_argument("--ffmpeg", action="store_true")
    ap.add_argument("--fit", action="store_true")
    ap.add_argument("ids", nargs="*")
    args = ap.parse_args()
    exe = build(args.build)
    cmd = [exe, args.out] + (["--flat"] if args.fit else []) + args.ids
    lines = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.split("\n")
    dry = None
    grid = {}
    for line in lines:
        parts = line.split()
        if not parts:
            continue
        if parts[0] == "dry":
            dry = ffmpeg_lufs(os.path.join(args.out, "dry.wav")) if args.ffmpeg else float(parts[1])
            continue
        cid, x, y, lufs = parts[0], float(parts[1]), float(parts[2]), float(parts[3])
        if args.ffmpeg:
            lufs = ffmpeg_lufs(os.path.join(args.out, f"{cid}_x{x:.2f}_y{y:.2f}.wav"))
        grid.setdefault(cid, []).append((x, y, lufs))
    print(f"dry {dry:.2f} LUFS")
    fits = {}
    for cid, points in grid.items():
        spread = max(p[2] for p in points) - min(p[2] for p in points)
        centre = [p[2] for p in points if p[0] == 0.5 and p[1] == 0.5][0]
        print(f"{cid}: centre {centre - dry:+.2f} dB, spread {spread:.2f} dB")
        if args.fit:
            fits[cid] = fit(points, dry)
            print(f"  loudness gain_db \"{fits[cid]}\"")
    if args.fit:
        import json
        json.dump(fits, sys.stderr)


if __name__ == "__main__":
    main()
