#!/usr/bin/python3
"""Writes every shipped instrument to WAV for listening: builds
the vorn_listen tool (audio-render/tools/listen.cpp) and runs it.
Each suite instrument is also written at the settings of every old id that
migrates onto it ("<suite id>-as-<old id>.wav"), so the two can be compared.

    tools/listen.py [--build build/release] [--out /tmp/vorn-listen] [id ...]
"""
import argparse
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build(build_dir):
    subprocess.run(["cmake", "--build", build_dir, "--target", "vorn_listen"], check=True)
    return os.path.join(build_dir, "audio-render", "vorn_listen")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build/release"))
    parser.add_argument("--out", default="/tmp/vorn-listen")
    parser.add_argument("ids", nargs="*")
    args = parser.parse_args()
    exe = build(args.build)
    return subprocess.run([exe, args.out] + args.ids).returncode


if __name__ == "__main__":
    sys.exit(main())
