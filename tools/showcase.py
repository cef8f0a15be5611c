#!/usr/bin/python3
"""The main job: play a short phrase on every instrument the tool server lists
(the stock instruments a person picks, then the nine older built-ins) through
the release `vorn-mcp`, as an agent client would, then measure the README's
headline table on this machine.

    tools/showcase.py --build build/release
    tools/showcase.py --check-readme

The WAV files land in the build's scratch folder (`<build>/showcase/`). The
headline table has the README's rows in the README's order, and the job fails
when the two differ; `--check-readme` compares the rows alone, with no build.
A row whose figure rests on the processor's vector width is the same row on
every machine, and its figure names the path this machine measured. The whole
benchmark suite is `<build>/bench/vorn_bench`.
"""

import argparse
import collections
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


# The README's headline table, row for row: what, peer, the benchmarks (in the
# order the figure lists them) with the counter read from each, how the figures
# are written, and whether they rest on the processor's vector width. A
# benchmark named alone is read through the row's counter.
ENGINE = "engine/96_{}/256_frame_block/48k/workers:{}"
BUILTINS = ("glass", "wurlitzer", "vibraphone", "waves", "ice", "rhodes", "organ", "piano", "lofi")
OFFLINE = "lab/offline_peer/{}/{}"
Row = collections.namedtuple("Row", "what peer benchmarks counter shown vector", defaults=(False,))
HEADLINES = [
    Row("FFT, 256 to 4096 points", "FFTW (FFTW_MEASURE)",
        [f"fft/forward/ours/{n}" for n in (256, 512, 1024, 2048, 4096)], "vs_fftw", ranged, vector=True),
    Row("capture FFT (double), 256 to 65536 points", "FFTW (FFTW_MEASURE, double)",
        [f"capture/fft/ours/{n}" for n in (256, 1024, 4096, 16384, 65536)], "vs_fftw", ranged),
    Row("FDN reverb, one second in 256-frame blocks", "libsox reverb",
        [lambda: f"reverb/one_second_stereo_vs_sox/48k/path:{fdn_path()}"], "ours_over_sox", ranged, vector=True),
    Row("plate reverb, one second in 256-frame blocks", "libsox reverb",
        ["plate/one_second_stereo_vs_sox/48k"], "ours_over_sox", ranged, vector=True),
    Row("sampled piano, 96 notes, per note-frame", "FluidSynth with FluidR3_GM",
        ["piano/96_notes_vs_fluidsynth/48k"], "over_fluid_piano", ranged),
    Row("sampled piano through the engine, struck fresh, per note-frame", "FluidSynth with FluidR3_GM",
        ["piano/96_notes_through_engine_vs_fluidsynth/48k"], "over_fluid_piano", ranged),
    Row("zero-latency convolver, room impulse, paired, wall time: long partitions on their worker / "
        "on the processing thread", "zita-convolver",
        ["convolver/room_stereo_block128/48k/paired", "convolver/room_stereo_block128/48k/paired_spread"],
        "vs_zita", each),
    Row("offline render, glass: 12 / 96 held 10 s, 80- / 472-note melodies", "FluidSynth fast render with FluidR3_GM",
        [OFFLINE.format("glass", n) for n in range(4)], "vs_fluidsynth", each, vector=True),
    Row("offline render, vorn-piano, the same note sets", "FluidSynth fast render with FluidR3_GM",
        [OFFLINE.format("vorn-piano", n) for n in range(4)], "vs_fluidsynth", lambda v: each(v, 1), vector=True),
    Row("offline render of silence, per frame", "",
        ["lab/render_song/idle"], "us_per_frame", lambda v: f"{v[0]:.3f} µs"),
    Row("one glass note through `vorn-mcp`, answered in", "",
        ["mcp/render_one_note/server_vs_in_process"], "server_ms", lambda v: f"{v[0]:.0f} ms"),
    Row("96 glass notes held 10 s through `vorn-mcp`, × real time", "",
        ["mcp/render_phrase/glass/96_held_10s"], "x_real_time", lambda v: f"{v[0]:.1f}", vector=True),
    Row("one 256-frame callback with 96 voices of one built-in, median share of its period, one core "
        "/ four cores (load 4 – 15)", "FluidSynth with FluidR3_GM on the same keys, alternated block by block",
        [f"render/output_inner/96_{b}_beside_fluidsynth/256_frame_block/48k/workers:{w}"
         for w in (0, 3) for b in BUILTINS], "median_share",
        lambda v: f"{ranged(v[:len(BUILTINS)])} / {ranged(v[len(BUILTINS):])}"),
    Row("96 voices, 1 / 3 workers: sine", "",
        [ENGINE.format("sine_voices", w) for w in (1, 3)], "realtime_factor", lambda v: each(v, 1)),
    Row("96 voices, 1 / 3 workers: resonator piano", "",
        [ENGINE.format("resonator_piano_voices", w) for w in (1, 3)], "realtime_factor", lambda v: each(v, 1)),
    Row("96 voices, 1 / 3 workers: sampled piano", "",
        [ENGINE.format("sampled_piano_voices", w) for w in (1, 3)], "realtime_factor", lambda v: each(v, 1)),
    Row("96 voices, one thread: tine / bowed strings / percussion pads restruck / eleven-mode modal held", "",
        [ENGINE.format(load, 0) for load in ("tine_voices", "bowed_voices", "percussion_pads")] +
        [("modal_voice/sine_11_modes_96_held/48k/side_by_side", "x_real_time")], "realtime_factor", each,
        vector=True),
]


def measured(row):
    """The row's (benchmark, counter) pairs; a benchmark given as a function is named on this machine."""
    names = [name() if callable(name) else name for name in row.benchmarks]
    return [name if isinstance(name, tuple) else (name, row.counter) for name in names]


def cpu_flags():
    flags = set()
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("flags"):
                    flags.update(line.split(":", 1)[1].split())
                    break
    except OSError:
        pass
    return flags


def fdn_path():
    """The form of the FDN's block path that the load chooses here, as its benchmark numbers them."""
    flags = cpu_flags()
    if {"avx512f", "avx512vl", "avx512dq", "avx512bw"} <= flags:
        return 0
    return 1 if "avx2" in flags else 2


def vector_path():
    """The vector path this machine's code takes, as the README's figures name it."""
    flags = cpu_flags()
    if "avx512f" in flags:
        return "AVX-512"
    if "avx2" in flags and "fma" in flags:
        return "AVX2 alone"
    return "neither AVX-512 nor AVX2"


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
    names = [name for row in HEADLINES for name, _ in measured(row)]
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
    path = vector_path()
    for row in HEADLINES:
        values = [median(name, counter) for name, counter in measured(row)]
        if any(value is None for value in values):
            missing += 1
            figure = "n/a"
        else:
            figure = row.shown(values) + (f" ({path})" if row.vector else "")
        print(f"| {row.what} | {row.peer} | {figure} |".replace("|  |", "| |"))
    print("\nThe whole suite: " + os.path.join(build, "bench", "vorn_bench") +
          "; what each benchmark measures and how to rerun it: docs/benchmarks.md")
    return missing


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/release", help="the release build folder")
    parser.add_argument("--check-readme", action="store_true",
                        help="only compare the headline rows with the README's")
    args = parser.parse_args()
    ours = [(row.what, row.peer) for row in HEADLINES]
    theirs = readme_rows()
    if theirs != ours:
        print("The headline table here and the README's differ; make them the same rows:", file=sys.stderr)
        for index in range(max(len(ours), len(theirs))):
            here = ours[index] if index < len(ours) else None
            there = theirs[index] if index < len(theirs) else None
            if here != there:
                print(f"  row {index + 1}:\n    here:   {here!r}\n    README: {there!r}", file=sys.stderr)
        return 1
    if args.check_readme:
        print(f"The README's {len(theirs)} headline rows and the showcase's are the same.")
        return 0
    failed = render_instruments(args.build)
    missing = headline_figures(args.build)
    return 1 if failed or missing else 0


if __name__ == "__main__":
    sys.exit(main())
