#!/usr/bin/python3
"""Writes every shipped instrument to WAV for listening: builds
instrument/tools/listen.cpp against a build of vorn_instrument and runs it.
Each suite instrument is also written at the settings of every old id that
migrates onto it ("<suite id>-as-<old id>.wav"), so the two can be compared.

    tools/listen.py [--build build/release] [--out /tmp/vorn-listen] [id ...]
"""
import argparse
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIBS = ["instrument/libvorn_instrument.a", "dsp/engine/libvorn_dsp_engine.a", "dsp/mixer/libvorn_dsp_mixer.a",
        "dsp/chain/libvorn_dsp_chain.a", "dsp/voices/libvorn_dsp_voices.a", "dsp/blocks/libvorn_dsp_blocks.a",
        "base/libvorn_base.a"]


def build(build_dir):
    subprocess.run(["cmake", "--build", build_dir, "--target", "vorn_instrument"], check=True)
    exe = os.path.join(build_dir, "vorn_listen")
    icu = subprocess.run(["pkg-config", "--libs", "icu-uc"], check=True, capture_output=True, text=True).stdout.split()
    subprocess.run(["g++", "-std=c++23", "-O2", "-ffp-contract=off", "-I", ROOT,
                    os.path.join(ROOT, "instrument/tools/listen.cpp"), "-o", exe]
                   + [os.path.join(build_dir, lib) for lib in LIBS] + icu + ["-lpthread"], check=True)
    return exe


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
