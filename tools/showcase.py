#!/usr/bin/python3
"""The main job: play a short phrase on every built-in instrument through the
release `vorn-mcp`, as an agent client would, then set the engine's headline
figures beside their peers on one screen.

    tools/showcase.py --build build/release

The WAV files land in the build's scratch folder (`<build>/showcase/`). The
whole benchmark suite is `<build>/bench/vorn_bench`.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

BUILTINS = ["piano", "rhodes", "wurlitzer", "organ", "ice", "glass", "vibraphone", "waves", "lofi"]

# An arpeggio up, then the chord held: a phrase every instrument can say.
PHRASE = [
    {"key": 60, "velocity": 0.7, "start": 0.0, "duration": 0.45},
    {"key": 64, "velocity": 0.75, "start": 0.25, "duration": 0.45},
    {"key": 67, "velocity": 0.8, "start": 0.5, "duration": 0.45},
    {"key": 72, "velocity": 0.85, "start": 0.75, "duration": 0.45},
    {"key": 48, "velocity": 0.8, "start": 1.25, "duration": 1.25},
    {"key": 60, "velocity": 0.8, "start": 1.25, "duration": 1.25},
    {"key": 64, "velocity": 0.8, "start": 1.25, "duration": 1.25},
    {"key": 67, "velocity": 0.8, "start": 1.25, "duration": 1.25},
]

# One row each: label, benchmark name, counter, how to read it.
HEADLINES = [
    ("FFT 1024 points", "fft/forward/ours/1024", "vs_fftw", "time ÷ FFTW (MEASURE)"),
    ("FFT 4096 points", "fft/forward/ours/4096", "vs_fftw", "time ÷ FFTW (MEASURE)"),
    ("Reverb, one second", "reverb/one_second_stereo_vs_sox/48k/manual_time", "ours_over_sox", "time ÷ libsox reverb"),
    ("Sampled piano, 96 notes", "piano/96_notes_vs_fluidsynth/48k/iterations:5/manual_time",
     "over_fluid_piano", "time per voice ÷ FluidSynth"),
]
ENGINE_FAMILIES = [("sine", "96 sine voices"), ("resonator_piano", "96 resonator piano voices"),
                   ("sampled_piano", "96 sampled piano voices"), ("percussion_pads", "96 percussion pads")]


class Client:
    """A minimal line-framed JSON-RPC client of the tool server."""

    def __init__(self, program, library, scratch):
        # A private HOME keeps the usage marks out of the person's own folder.
        home = os.path.join(os.path.dirname(scratch), "home")
        os.makedirs(home, exist_ok=True)
        self.process = subprocess.Popen(
            [program, "--library", library, "--scratch", scratch],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env={**os.environ, "HOME": home})
        self.next_id = 1
        self.call("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                 "clientInfo": {"name": "vorn-showcase", "version": "1"}})
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def send(self, message):
        self.process.stdin.write(json.dumps(message) + "\n")
        self.process.stdin.flush()

    def call(self, method, params):
        request_id = self.next_id
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": request_id, "method": method, "params": params})
        for line in self.process.stdout:
            answer = json.loads(line)
            if answer.get("id") == request_id:
                if "error" in answer:
                    raise RuntimeError(answer["error"]["message"])
                return answer["result"]
        raise RuntimeError("the tool server ended before it answered")

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


def render_builtins(build):
    program = os.path.join(build, "mcp", "vorn-mcp")
    folder = os.path.join(build, "showcase")
    client = Client(program, os.path.join(folder, "library"), os.path.join(folder, "scratch"))
    print("Each built-in plays an arpeggio and a chord through vorn-mcp's render_phrase:\n")
    print(f"  {'instrument':<24}{'LUFS':>7}{'dBTP':>7}  WAV")
    failed = 0
    try:
        for instrument in BUILTINS:
            result = client.call("tools/call", {"name": "render_phrase",
                                                "arguments": {"instrument": instrument, "notes": PHRASE}})
            if result.get("isError"):
                failed += 1
                print(f"  {instrument:<24}refused: {result['content'][0]['text']}")
                continue
            out = result["structuredContent"]
            loudness = out["report"]["loudness"]
            name = out["report"]["definition"]["name"]
            label = f"{instrument} ({name})"
            print(f"  {label:<24}{loudness['integrated_lufs']:>7.1f}{loudness['true_peak_dbtp']:>7.1f}  {out['wav']}")
    finally:
        client.close()
    return failed


def headline_figures(build):
    engine = "|".join(f"engine/96_{family}(_voices)?/256_frame_block/48k/workers:[13]/manual_time"
                      for family, _ in ENGINE_FAMILIES)
    names = "|".join(name for _, name, _, _ in HEADLINES)
    pattern = f"^({names}|{engine})$"
    run = subprocess.run(
        [os.path.join(build, "bench", "vorn_bench"), f"--benchmark_filter={pattern}",
         "--benchmark_min_time=0.2", "--benchmark_repetitions=3", "--benchmark_format=json"],
        capture_output=True, text=True, check=True)
    runs = {}
    for row in json.loads(run.stdout)["benchmarks"]:
        if row.get("run_type") == "iteration":
            runs.setdefault(row["run_name"], []).append(row)

    def median(name, counter):
        values = [row[counter] for row in runs.get(name, []) if counter in row]
        return statistics.median(values) if values else None

    print("\nHeadline figures, medians of 3 runs on this machine (below 1 is faster than the peer):\n")
    for label, name, counter, reading in HEADLINES:
        value = median(name, counter)
        shown = f"{value:.2f}" if value is not None else "n/a"
        print(f"  {label:<28}{shown:>8}  {reading}")
    print("\n  Real-time factor, 256-frame blocks at 48 kHz   1 worker  3 workers")
    for family, label in ENGINE_FAMILIES:
        figures = []
        for workers in (1, 3):
            value = None
            for name in runs:
                if name.startswith(f"engine/96_{family}") and name.endswith(f"workers:{workers}/manual_time"):
                    value = median(name, "realtime_factor")
            figures.append(f"{value:.1f}×" if value is not None else "n/a")
        print(f"  {label:<46}{figures[0]:>8}{figures[1]:>11}")
    print("\nThe whole suite: " + os.path.join(build, "bench", "vorn_bench") +
          "; notes on the figures: docs/benchmarks.md")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/release", help="the release build folder")
    args = parser.parse_args()
    failed = render_builtins(args.build)
    headline_figures(args.build)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
