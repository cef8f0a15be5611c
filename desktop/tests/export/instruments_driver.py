"""Exports a song with an instrument on each of its six tracks from the
built VORN.app on a virtual display, through the stub page's export buttons
into the automation run's export folder, and judges every file with the tool
people open it with.

The song is laid into the data folder before the program starts: two
built-ins, a stock instrument, a sampled instrument and a made one from the
library, an audio take and a drum beat. Each part starts on a beat of its
own, so every file must rise above what sounded just before at each of those
moments. The data folder is named relative to the program's working folder,
as a person starting it from a shell might name it.

Usage: instruments_driver.py PATH/TO/VORN.app OUTPUT_DIR DAWPROJECT_SCHEMAS
(the run's standard error is kept in OUTPUT_DIR)
"""
import json
import os
import subprocess
import sys
import zipfile

import numpy as np

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gui_driver  # noqa: E402

milestone = gui_driver.milestone
Failure, check, run, wait_for = milestone.Failure, milestone.check, milestone.run, milestone.wait_for

BPM = 120.0
TAKE = "take-1"
# Track, instrument and the notes' first beat; every part lasts a beat.
PARTS = [
    (0, "rhodes", 2.0),
    (1, "vorn-bass", 6.0),
    (2, "test-keys", 10.0),
    (3, "made-glass", 14.0),
    (4, "organ", 18.0),
    (5, None, 22.0),
]
LENGTH = 28.0
# How far the level must rise at each part's first beat, and stand above the
# song's closing silence.
RISE = 2.0
ABOVE_SILENCE = 10.0
WINDOW = 0.25
# Lossy encoders may shift the sound by their priming.
SLACK = 0.03
EXPORT_WAIT = 400.0


def seconds(beat):
    return beat * 60.0 / BPM


def lay_song(data):
    """The song, its take and the library's two instruments."""
    audio = os.path.join(data, "audio")
    os.makedirs(audio)
    made = run("sox", "-n", "-r", "48000", "-c", "1", "-e", "floating-point", "-b", "32",
               os.path.join(audio, TAKE + ".wav"), "synth", "1.0", "sine", "440", "vol", "0.5")
    check(made.returncode == 0, "the take could not be made: " + made.stderr)
    with open(os.path.join(audio, TAKE + ".json"), "w") as f:
        json.dump({"drift": 1.0}, f)

    keys = os.path.join(data, "instruments", "test-keys")
    os.makedirs(keys)
    made = run("sox", "-n", "-r", "48000", "-c", "1", "-b", "16", os.path.join(keys, "c4.wav"),
               "synth", "1.5", "pluck", "261.63", "vol", "0.6", "fade", "0", "1.5", "0.5")
    check(made.returncode == 0, "the sample could not be made: " + made.stderr)
    with open(os.path.join(keys, "definition.json"), "w") as f:
        json.dump({"format": "vorn.instrument/1", "id": "test-keys", "name": "Test Keys",
                   "description": "A plucked key, sampled here.", "tags": ["keys"], "gm_program": 0,
                   "license": "CC0-1.0",
                   "voice": {"sources": [{"type": "samples", "zones": [
                       {"file": "c4.wav", "root_key": 60, "keys": {"lowest": 21, "highest": 108}}]}],
                       "chain": [], "envelope": {"level": 0.5}, "ends": "samples"},
                   "bus": [{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 0}],
                   "controls": {"attack": {"seconds": "0.005 + attack"},
                                "release": {"seconds": "release", "inverse": "heard"}}}, f)

    # A made instrument as the maker writes one that stands on a built-in.
    shipped = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "instrument", "data",
                           "instruments", "builtin", "glass.json")
    with open(shipped) as f:
        glass = json.load(f)
    glass.update({"id": "made-glass", "name": "Made Glass",
                  "description": "The sound of Made Glass, played on the Glass.", "origin": "recording"})
    made_folder = os.path.join(data, "instruments", "made-glass")
    os.makedirs(made_folder)
    with open(os.path.join(made_folder, "definition.json"), "w") as f:
        json.dump(glass, f)

    layers = []
    instruments = [None] * 6
    kinds = ["midi"] * 6
    for track, instrument, beat in PARTS:
        if instrument is None:
            kinds[track] = "audio"
            layers.append({"track": track, "notes": [], "span": [beat, beat + 2.0],
                           "audio": {"id": TAKE, "at": beat}})
            continue
        instruments[track] = instrument
        notes = [{"id": 10 * track + i + 1, "beat": beat, "duration": 1.0, "midi": midi, "velocity": 0.9}
                 for i, midi in enumerate((48, 55, 60) if track != 1 else (36,))]
        layers.append({"track": track, "notes": notes})
    # One kick at the top of every bar, two beats before the part of that bar.
    drums = {"patterns": [{"slot": 0, "length": 16, "lanes": [{"steps": [{"at": 0, "velocity": 1.0}]}]}]}
    loop = {"version": 8, "length": LENGTH, "layers": layers, "muted": [False] * 6, "soloed": [False] * 6,
            "quantize": [0] * 6, "instruments": instruments, "kinds": kinds, "drums": drums, "tracks": 6,
            "bpm": BPM}
    with open(os.path.join(data, "current-loop.json"), "w") as f:
        json.dump(loop, f)


def decoded(path):
    """The file's sound as mono floats at 8 kHz, as ffmpeg decodes it."""
    result = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-ac", "1", "-ar", "8000", "-f", "f32le", "-"],
                            capture_output=True, timeout=milestone.WAIT, stdin=subprocess.DEVNULL)
    check(result.returncode == 0, "ffmpeg cannot decode %s: %s" % (path, result.stderr.decode(errors="replace")))
    return np.frombuffer(result.stdout[:len(result.stdout) // 4 * 4], dtype="<f4")


def rms(samples, start, end):
    a, b = max(0, int(start * 8000)), min(len(samples), int(end * 8000))
    if b <= a:
        return 0.0
    part = samples[a:b].astype(np.float64)
    return float(np.sqrt(np.mean(part * part)))


def check_parts(path, parts):
    """Each part's first beat raises the level, well above the closing silence."""
    samples = decoded(path)
    length = len(samples) / 8000.0
    last = seconds(PARTS[-1][2] + 2.0)
    check(length > last, "%s lasts %.2f s, less than the song's %.2f s" % (path, length, last))
    silence = max(rms(samples, length - WINDOW, length), 1e-5)
    levels = {}
    for name, at in parts:
        before = rms(samples, at - WINDOW, at - SLACK)
        after = rms(samples, at + SLACK, at + WINDOW)
        levels[name] = (round(before, 5), round(after, 5))
        check(after >= RISE * before and after >= ABOVE_SILENCE * silence,
              "%s: the %s part at %.2f s does not stand out (%.5f after, %.5f before, silence %.5f)" %
              (os.path.basename(path), name, at, after, before, silence))
    return levels


def song_parts():
    named = [(instrument or "take", seconds(beat)) for _, instrument, beat in PARTS]
    return [("drums", 0.0)] + named


def check_mixes(folder):
    wav = os.path.join(folder, "Song.wav")
    check(gui_driver.probe_streams(wav, "codec_name,channels") == "pcm_s24le,2", "Song.wav is not 24-bit stereo PCM")
    flac = os.path.join(folder, "Song.flac")
    tested = run("flac", "-t", "-s", flac)
    check(tested.returncode == 0, "flac -t finds faults in Song.flac: " + tested.stderr)
    mp3 = os.path.join(folder, "Song.mp3")
    checked = run("mp3val", mp3)
    problems = [line for line in checked.stdout.splitlines()
                if line.startswith(("WARNING", "ERROR")) and "No supported tags" not in line]
    check(checked.returncode == 0 and not problems, "mp3val finds faults in Song.mp3:\n" + checked.stdout)
    m4a = os.path.join(folder, "Song.m4a")
    check(gui_driver.probe_streams(m4a, "codec_name,channels") == "aac,2", "Song.m4a is not stereo AAC")
    return {os.path.basename(p): check_parts(p, song_parts()) for p in (wav, flac, mp3, m4a)}


def check_stems(stems):
    """Every stem opens; each part's own stems hold that part."""
    files = sorted(os.path.relpath(os.path.join(at, f), stems)
                   for at, _, names in os.walk(stems) for f in names if f.lower().endswith(".wav"))
    lengths = {f: run("soxi", "-s", os.path.join(stems, f)).stdout.strip() for f in files}
    check(len(set(lengths.values())) == 1 and "" not in lengths.values(), "the stems differ in length: %s" % lengths)
    heard = {}
    for f in files:
        samples = decoded(os.path.join(stems, f))
        heard[f] = float(np.max(np.abs(samples))) if samples.size else 0.0
        check(heard[f] > 1e-3, "the stem %s is silent" % f)
    # The mix and, as heard and dry, each of the six tracks and the drums,
    # each holding its own part.
    check(len(files) >= 1 + 2 * (len(PARTS) + 1), "the stems folder holds only %s" % files)
    own = [("Drums.wav", "drums", 0.0)] + [("%02d Track %d.wav" % (track + 1, track + 1), instrument or "take",
                                            seconds(beat)) for track, instrument, beat in PARTS]
    for kind in ("As heard", "Dry"):
        for name, part, at in own:
            check_parts(os.path.join(stems, kind, name), [(part, at)])
    return heard


def check_dawproject(path, schemas, temp):
    tested = run("unzip", "-tq", path)
    check(tested.returncode == 0, "unzip -t finds faults in %s: %s" % (path, tested.stdout))
    out = os.path.join(temp, "dawproject")
    os.makedirs(out)
    with zipfile.ZipFile(path) as archive:
        names = archive.namelist()
        archive.extractall(out)
    for document, schema in (("project.xml", "Project.xsd"), ("metadata.xml", "MetaData.xsd")):
        # The published schemas live beside the repository, never in it.
        if not os.path.exists(os.path.join(schemas, schema)):
            print("no %s beside the repository: %s is not validated" % (schema, document))
            continue
        valid = run("xmllint", "--noout", "--schema", os.path.join(schemas, schema), os.path.join(out, document))
        check(valid.returncode == 0, "%s does not validate against %s: %s" % (document, schema, valid.stderr))
    audio = [n for n in names if n.lower().endswith((".wav", ".flac"))]
    check(len(audio) >= len(PARTS) + 1, "the project carries only %s" % audio)
    for name in audio:
        samples = decoded(os.path.join(out, name))
        check(samples.size and np.max(np.abs(samples)) > 1e-3, "the project's %s is silent" % name)
    return audio


def export(window, page, kind):
    """Runs one export and answers its receipt. Stems and a project render
    every part on its own, which the sanitizer builds take minutes over."""
    print("exporting", kind, flush=True)
    before = len(page.seen()["exports"])
    window.click(gui_driver.export_at(kind))

    def answered():
        seen = page.seen()
        done = seen is not None and len(seen["exports"]) > before and seen["exports"][before]["done"]
        return seen["exports"][before] if done else None
    entry = wait_for("the %s export to answer" % kind, answered, EXPORT_WAIT)
    check(entry["error"] is None, "the %s export failed: %s" % (kind, entry["error"]))
    receipt = entry["reply"]
    check(isinstance(receipt, dict) and receipt.get("kind") == kind, "the %s export answered %r" % (kind, receipt))
    return receipt


def main():
    bundle, keep, schemas = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(keep, exist_ok=True)
    page = None
    with milestone.Launch(bundle, "vorn-export-instruments-") as launch:
        temp = launch.temp
        try:
            qa, folder = os.path.join(temp, "qa"), os.path.join(temp, "exports")
            # The data folder is elsewhere, so the program does not make this one.
            os.makedirs(qa)
            os.makedirs(folder)
            lay_song(os.path.join(temp, "rel", "data"))
            env = launch.env(VORN_DESKTOP_QA_DIR=qa, VORN_DESKTOP_DATA_DIR=os.path.join("rel", "data"),
                             VORN_DESKTOP_QA_EXPORT_DIR=folder, VORN_DESKTOP_QA_EXPORT_SHEET_MS="0",
                             VORN_DESKTOP_QA_FOCUS="1")
            env.pop("VORN_LIBRARY_DIR", None)
            stderr_path = os.path.join(keep, "export_instruments.stderr")
            process = launch.start(env, stderr_path, cwd=temp)
            window = milestone.find_window(launch)
            wait_for("the health swatch to turn green", milestone.health_ready(window))
            page = gui_driver.Page(qa)
            page.wait("the page's report", lambda s: "trail" in s)
            receipts = {}
            for kind in ("wav", "flac", "mp3", "m4a", "stems", "dawproject"):
                receipt = export(window, page, kind)
                check("missingTakes" not in receipt, "the %s export lost the take: %s" % (kind, receipt))
                receipts[kind] = receipt
            print("mixes:", json.dumps(check_mixes(folder)))
            print("stems:", json.dumps(check_stems(receipts["stems"]["path"])))
            print("project:", json.dumps(check_dawproject(receipts["dawproject"]["path"], schemas, temp)))
            milestone.quit_and_wait(process, stderr_path)
        except Failure as failure:
            print("FAILED:", failure)
            if page is not None:
                print("  the page saw:", json.dumps(page.seen()))
            return 1
    print("desktop export of six instruments passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
