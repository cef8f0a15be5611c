#!/usr/bin/python3
"""The main job: play a short phrase on every instrument the tool server lists
(the stock instruments a person picks, then the nine older built-ins) through
the release `vorn-mcp`, as an agent client would, then measure the README's
headline table on this machine.

    tools/showcase.py --build build/release

The WAV files land in the build's scratch folder (`<build>/showcase/`). The
headline table has the README's rows in the README's order, and the job fails
when the two differ. The whole benchmark suite is `<build>/bench/vorn_bench`.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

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


def ranged(values, digits=2):
    low, high = min(values), max(values)
    if f"{low:.{digits}f}" == f"{high:.{digits}f}":
        return f"{low:.{digits}f}"
    return f"{low:.{digits}f} – {high:.{digits}f}"


def each(values, digits=2):
    return " / ".join(f"{v:.{digits}f}" for v in values)


# The README's headline table, row for row: what, peer, the benchmarks and the
# counter read from each (in the order the figure lists them), and how the
# figures are written.
ENGINE = "engine/96_{}/256_frame_block/48k/workers:{}"
OFFLINE = "lab/offline_peer/{}/{}"
HEADLINES = [
    ("FFT, 256 to 4096 points", "FFTW (FFTW_MEASURE)",
     [f"fft/forward/ours/{n}" for n in (256, 512, 1024, 2048, 4096)], "vs_fftw", ranged),
    ("capture FFT (double), 256 to 65536 points", "FFTW (FFTW_MEASURE, double)",
     [f"capture/fft/ours/{n}" for n in (256, 1024, 4096, 16384, 65536)], "vs_fftw", ranged),
    ("FDN reverb, one second in 256-frame blocks", "libsox reverb",
     ["reverb/one_second_stereo_vs_sox/48k"], "ours_over_sox", ranged),
    ("plate reverb, one second in 256-frame blocks", "libsox reverb",
     ["plate/one_second_stereo_vs_sox/48k"], "ours_over_sox", ranged),
    ("sampled piano, 96 notes, per note-frame", "FluidSynth with FluidR3_GM",
     ["piano/96_notes_vs_fluidsynth/48k"], "over_fluid_piano", ranged),
    ("sampled piano through the engine, struck fresh, per note-frame", "FluidSynth with FluidR3_GM",
     ["piano/96_notes_through_engine_vs_fluidsynth/48k"], "over_fluid_piano", ranged),
    ("zero-latency convolver, room impulse, paired, wall time: long partitions on their worker / "
     "on the processing thread", "zita-convolver",
     ["convolver/room_stereo_block128/48k/paired", "convolver/room_stereo_block128/48k/paired_spread"],
     "vs_zita", each),
    ("offline render, glass: 12 / 96 held 10 s, 80- / 472-note melodies", "FluidSynth fast render with FluidR3_GM",
     [OFFLINE.format("glass", n) for n in range(4)], "vs_fluidsynth", each),
    ("offline render, vorn-piano, the same note sets", "FluidSynth fast render with FluidR3_GM",
     [OFFLINE.format("vorn-piano", n) for n in range(4)], "vs_fluidsynth", lambda v: each(v, 1)),
    ("offline render of silence, per frame", "",
     ["lab/render_song/idle"], "us_per_frame", lambda v: f"{v[0]:.3f} µs"),
    ("one glass note through `vorn-mcp`, answered in", "",
     ["mcp/render_one_note/server_vs_in_process"], "server_ms", lambda v: f"{v[0]:.0f} ms"),
    ("96 glass notes held 10 s through `vorn-mcp`, × real time", "",
     ["mcp/render_phrase/glass/96_held_10s"], "x_real_time", lambda v: f"{v[0]:.1f}"),
    ("96 voices, 1 / 3 workers: sine", "",
     [ENGINE.format("sine_voices", w) for w in (1, 3)], "realtime_factor", lambda v: each(v, 1)),
    ("96 voices, 1 / 3 workers: resonator piano", "",
     [ENGINE.format("resonator_piano_voices", w) for w in (1, 3)], "realtime_factor", lambda v: each(v, 1)),
    ("96 voices, 1 / 3 workers: sampled piano", "",
     [ENGINE.format("sampled_piano_voices", w) for w in (1, 3)], "realtime_factor", lambda v: each(v, 1)),
    ("96 voices, one thread: tine / bowed strings / percussion pads restruck", "",
     [ENGINE.format(load, 0) for load in ("tine_voices", "bowed_voices", "percussion_pads")], "realtime_factor",
     each),
]


def readme_rows():
    """The (what, peer) cells of the README's headline table, in order."""
    rows = []
    inside = False
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as readme:
        for line in readme:
            if line.startswith("## "):
                inside = line.strip() == "## Headline figures"
                continue
            if inside and line.startswith("|") and not line.startswith("|---"):
                cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
                if cells[:2] != ["what", "peer"]:
                    rows.append((cells[0], cells[1]))
    return rows


class Client:
    """A minimal line-framed JSON-RPC client of the tool server."""

    def __init__(self, program, library, scratch):
        # A private HOME keeps the usage marks out of the person's own folder.
        home = os.path.join(os.path.dirname(scratch), "home")
        os.makedirs(home, exist_ok=True)
        env = {key: value for key, value in os.environ.items() if key != "VORN_DESKTOP_DATA_DIR"}
        self.process = subprocess.Popen(
            [program, "--library", library, "--scratch", scratch],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env={**env, "HOME": home})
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

    def tool(self, name, arguments):
        return self.call("tools/call", {"name": name, "arguments": arguments})

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


def render_instruments(build):
    program = os.path.join(build, "mcp", "vorn-mcp")
    folder = os.path.join(build, "showcase")
    client = Client(program, os.path.join(folder, "library"), os.path.join(folder, "scratch"))
    failed = 0
    try:
        listing = client.tool("list_instruments", {})["structuredContent"]
        groups = [("The stock instruments, as the Sound panel names them", listing["stock"]),
                  ("The nine older built-ins", listing["builtins"])]
        print("Every instrument vorn-mcp lists plays an arpeggio and a chord through render_phrase.")
        for title, entries in groups:
            print(f"\n{title}:\n")
            print(f"  {'instrument':<38}{'LUFS':>7}{'dBTP':>7}  WAV")
            for entry in entries:
                instrument = entry["id"]
                app = entry.get("app") or {}
                name = app.get("name") or entry.get("name") or ""
                label = f"{instrument} ({name})" if name else instrument
                result = client.tool("render_phrase", {"instrument": instrument, "notes": PHRASE})
                if result.get("isError"):
                    failed += 1
                    print(f"  {label:<38}refused: {result['content'][0]['text']}")
                    continue
                out = result["structuredContent"]
                loudness = out["report"]["loudness"]
                print(f"  {label:<38}{loudness['integrated_lufs']:>7.1f}{loudness['true_peak_dbtp']:>7.1f}"
                      f"  {out['wav']}")
    finally:
        client.close()
    return failed


def headline_figures(build):
    names = [name for _, _, row_names, _, _ in HEADLINES for name in row_names]
    pattern = "^(" + "|".join(names) + ")(/|$)"
    run = subprocess.run(
        [os.path.join(build, "bench", "vorn_bench"), f"--benchmark_filter={pattern}",
         "--benchmark_min_time=0.2", "--benchmark_repetitions=3", "--benchmark_format=json"],
        capture_output=True, text=True, check=True)
    runs = {}
    for row in json.loads(run.stdout)["benchmarks"]:
        if row.get("run_type") == "iteration":
            runs.setdefault(row["run_name"], []).append(row)

    def median(name, counter):
        values = [row[counter] for run_name, rows in runs.items()
                  if run_name == name or run_name.startswith(name + "/")
                  for row in rows if counter in row]
        return statistics.median(values) if values else None

    print("\nThe README's headline figures on this machine, medians of 3 runs (below 1 is faster than the peer;"
          "\nthe real-time factors above 1 keep up):\n")
    print("| what | peer | figure |\n|---|---|---|")
    missing = 0
    for what, peer, row_names, counter, shown in HEADLINES:
        values = [median(name, counter) for name in row_names]
        if any(value is None for value in values):
            missing += 1
            figure = "n/a"
        else:
            figure = shown(values)
        print(f"| {what} | {peer} | {figure} |".replace("|  |", "| |"))
    print("\nThe whole suite: " + os.path.join(build, "bench", "vorn_bench") +
          "; what each benchmark measures and how to rerun it: docs/benchmarks.md")
    return missing


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/release", help="the release build folder")
    args = parser.parse_args()
    ours = [(what, peer) for what, peer, _, _, _ in HEADLINES]
    if readme_rows() != ours:
        print("The headline table here and the README's differ; make them the same rows:", file=sys.stderr)
        print("  here:   " + repr(ours), file=sys.stderr)
        print("  README: " + repr(readme_rows()), file=sys.stderr)
        return 1
    failed = render_instruments(args.build)
    missing = headline_figures(args.build)
    return 1 if failed or missing else 0


if __name__ == "__main__":
    sys.exit(main())
