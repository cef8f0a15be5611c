#!/usr/bin/python3
"""Voices the shipped characters: builds instrument/tools/characters_render.cpp
against a release build, renders the test signal through each character on a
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
LIBS = ["instrument/libvorn_instrument.a", "dsp/engine/libvorn_dsp_engine.a", "dsp/mixer/libvorn_dsp_mixer.a",
        "dsp/chain/libvorn_dsp_chain.a", "dsp/voices/libvorn_dsp_voices.a", "dsp/blocks/libvorn_dsp_blocks.a",
        "base/libvorn_base.a"]


def build(build_dir):
    subprocess.run(["cmake", "--build", build_dir, "--target", "vorn_instrument"], check=True)
    exe = os.path.join(build_dir, "characters_render")
    icu = subprocess.run(["pkg-config", "--libs", "icu-uc"], check=True, capture_output=True, text=True).stdout.split()
    subprocess.run(["g++", "-std=c++23", "-O2", "-ffp-contract=off", "-I", ROOT,
                    os.path.join(ROOT, "instrument/tools/characters_render.cpp"), "-o", exe]
                   + [os.path.join(build_dir, lib) for lib in LIBS] + icu + ["-lpthread"], check=True)
    return exe


def ffmpeg_lufs(path):
    out = subprocess.run(["ffmpeg", "-nostats", "-hide_banner", "-i", path, "-af", "ebur128", "-f", "null", "-"],
                         capture_output=True, text=True).stderr
    found = re.findall(r"I:\s+(-?[0-9.]+) LUFS", out)
    return float(found[-1])


def solve(a, b):
    n = len(b)
    m = [row[:] + [b[i]] for i, row in enumerate(a)]
    for c in range(n):
        p = max(range(c, n), key=lambda r: abs(m[r][c]))
        m[c], m[p] = m[p], m[c]
        for r in range(n):
            if r != c:
                f = m[r][c] / m[c][c]
                m[r] = [m[r][k] - f * m[c][k] for k in range(n + 1)]
    return [m[i][n] / m[i][i] for i in range(n)]


TERMS = [("", lambda x, y: 1.0), ("x", lambda x, y: x), ("y", lambda x, y: y), ("x * y", lambda x, y: x * y),
         ("x * x", lambda x, y: x * x), ("y * y", lambda x, y: y * y)]


def fit(points, target):
    rows = [[t(x, y) for _, t in TERMS] for x, y, _ in points]
    want = [target - l for _, _, l in points]
    ata = [[sum(r[i] * r[j] for r in rows) for j in range(6)] for i in range(6)]
    atb = [sum(r[i] * w for r, w in zip(rows, want)) for i in range(6)]
    c = [round(v, 2) for v in solve(ata, atb)]
    text = ""
    for (name, _), v in zip(TERMS, c):
        if v == 0:
            continue
        sign = "-" if v < 0 else "+"
        mag = f"{abs(v):g}"
        term = mag if not name else f"{mag} * {name}"
        text = (("-" if v < 0 else "") + term) if not text else f"{text} {sign} {term}"
    return text or "0"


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
