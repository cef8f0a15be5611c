# Runs vorn_take_session on the virtual output with a sox-made noise file as
# the input and checks what it left: take-1.wav is 32-bit float (soxi), its
# side file has its keys in order (jq), and the take plays back in the sink
# once a lap, every lap one loop (2 s) after the last within 1 ms
# (cross-correlation); with the input running 500 ppm fast the side file's
# drift is 1.0005 and the laps still keep time. The input itself is in the
# sink one loop (or more) after it was captured, within 1 ms: the session
# names the output frame heard as the file's first frame was captured.
import glob
import json
import os
import re
import shutil
import subprocess
import sys

import numpy as np

tool, work = sys.argv[1], sys.argv[2]
RATE, LOOP, LAPS, BUFFER = 48000, 96000, 8, 256
# Clicks and fades share the sink with the take; unrelated noise matches near 0.
MATCH = 0.5
KEYS = ["version", "id", "rate", "channels", "frames", "outputRate", "drift", "measuredInputRate",
        "measuredOutputRate", "padded", "gapFrames", "disconnected", "truncated", "error", "offsetMs"]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
source = os.path.join(work, "input.wav")
subprocess.run(["sox", "-n", "-r", str(RATE), "-c", "1", "-b", "16", source, "synth", "40", "whitenoise", "vol", "0.3"],
               check=True)


def wav(path):
    """The first channel of a 32-bit float or 16-bit WAV file."""
    raw = open(path, "rb").read()
    pos, channels, bits = 12, 1, 32
    while pos + 8 <= len(raw):
        tag, size = raw[pos:pos + 4], int.from_bytes(raw[pos + 4:pos + 8], "little")
        body = raw[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            channels = int.from_bytes(body[2:4], "little")
            bits = int.from_bytes(body[14:16], "little")
        if tag == b"data":
            if bits == 16:
                return np.frombuffer(body, dtype="<i2").reshape(-1, channels)[:, 0].astype(np.float64) / 32768.0
            return np.frombuffer(body, dtype="<f4").reshape(-1, channels)[:, 0].astype(np.float64)
        pos += 8 + size + (size & 1)
    raise SystemExit("no data chunk in " + path)


def find(sink, piece, lo, hi):
    """The frame of `sink` in lo..hi where `piece` starts, and how well it matches (1 is exact)."""
    region = sink[lo:hi + piece.size]
    n = 1 << int(np.ceil(np.log2(region.size + piece.size)))
    corr = np.fft.irfft(np.fft.rfft(region, n) * np.conj(np.fft.rfft(piece, n)), n)[:hi - lo]
    k = int(np.argmax(corr))
    energy = np.sqrt(np.dot(piece, piece) * np.dot(region[k:k + piece.size], region[k:k + piece.size]))
    return lo + k, corr[k] / energy if energy > 0 else 0.0


def fell_behind(stdout):
    """What the session's report says of an output that could not keep up: a
    mute after a long audio delay, or callbacks that came late."""
    try:
        report = json.loads(stdout[stdout.index("{"):])
    except ValueError:
        return None
    mutes = report.get("device", {}).get("outputMutes", {}).get("count", 0) or 0
    late = report.get("audioPressure", {}).get("lateCallbacks", 0) or 0
    if mutes or late:
        return "%d output mutes and %d late callbacks" % (mutes, late)
    return None


def run_once(name, folder, latency_ms, ppm):
    runtime = os.path.join(folder, "runtime")
    os.makedirs(runtime, mode=0o700)
    sink = os.path.join(folder, "sink.wav")
    env = dict(os.environ, VORN_AUDIO_OUTPUT="virtual", VORN_VIRTUAL_OUTPUT_WAV=sink, VORN_DESKTOP_INPUT_FILE=source,
               VORN_DESKTOP_INPUT_LATENCY_MS=str(latency_ms), VORN_DESKTOP_INPUT_PPM=str(ppm), XDG_RUNTIME_DIR=runtime)
    done = subprocess.run([tool, os.path.join(folder, "data"), str(LAPS)], env=env, capture_output=True, text=True,
                          timeout=240)
    global last_stdout
    last_stdout = done.stdout
    if done.returncode != 0:
        raise SystemExit("%s: vorn_take_session exited %d: %s %s" % (name, done.returncode, done.stderr,
                                                                      done.stdout[-2000:]))
    said = re.search(r"^input start frame (\d+)$", done.stdout, re.M)
    if not said:
        raise SystemExit("%s: no input start frame: %s" % (name, done.stdout[:500]))
    input_start = int(said.group(1))
    # A session with a data folder keeps its takes in its "audio" folder.
    takes = glob.glob(os.path.join(folder, "data", "audio", "take-1.wav"))
    if len(takes) != 1:
        raise SystemExit("%s: no take-1.wav: %s" % (name, os.listdir(os.path.join(folder, "data"))))
    take_path = takes[0]
    encoding = subprocess.run(["soxi", "-e", take_path], capture_output=True, text=True, check=True).stdout.strip()
    bits = subprocess.run(["soxi", "-b", take_path], capture_output=True, text=True, check=True).stdout.strip()
    if encoding != "Floating Point PCM" or bits != "32":
        raise SystemExit("%s: take-1.wav is %s, %s bits" % (name, encoding, bits))
    side = take_path[:-len(".wav")] + ".json"
    keys = subprocess.run(["jq", "-c", "keys_unsorted", side], capture_output=True, text=True, check=True).stdout
    if json.loads(keys) != KEYS:
        raise SystemExit("%s: side file keys %s" % (name, keys))
    drift = json.load(open(side))["drift"]
    # Playback resamples by a drift only within 0.1% (as the session loads it).
    plays_at = drift if 2e-6 < abs(drift - 1.0) < 0.001 else 1.0

    take, out = wav(take_path), wav(sink)
    if np.count_nonzero(~np.isfinite(out)):
        raise SystemExit("%s: the sink holds non-numbers" % name)
    if take.size < LOOP * 0.9:
        raise SystemExit("%s: the take holds %d frames" % (name, take.size))
    # The take begins with the count-in bar; a second of the bar after it,
    # away from the fades at the loop's ends, is what each lap plays.
    if take.size < 2 * LOOP:
        raise SystemExit("%s: the take holds %d frames" % (name, take.size))
    # A take plays resampled by its drift: its frame j sounds at j × drift.
    played = take if plays_at == 1.0 else np.interp(np.arange(int(take.size * plays_at)) / plays_at,
                                                    np.arange(take.size), take)
    piece = played[LOOP + RATE // 10:LOOP + RATE // 10 + RATE]
    # Any lap, then every lap before and after it; the first one may start
    # while the take is still loading, so it only has to be there in part.
    # The whole sink is searched: on a loaded machine the session can come to
    # its commands many seconds after the device opened, and the sink holds
    # all of that before the first lap.
    some, score = find(out, piece, 0, out.size - piece.size)
    if score < MATCH:
        raise SystemExit("%s: the take is not in the sink (best match %.3f at frame %d of %d)" %
                         (name, score, some, out.size))
    starts = [some]
    while starts[0] - LOOP - RATE // 10 >= 0:
        at, score = find(out, piece, starts[0] - LOOP - RATE // 10, starts[0] - LOOP + RATE // 10)
        if score < MATCH:
            break
        starts.insert(0, at)
    while starts[-1] + LOOP + RATE // 10 + piece.size <= out.size:
        at, score = find(out, piece, starts[-1] + LOOP - RATE // 10, starts[-1] + LOOP + RATE // 10)
        if score < MATCH:
            raise SystemExit("%s: a lap after %d does not hold the take (match %.3f)" % (name, starts[-1], score))
        starts.append(at)
    steps = np.diff(starts)
    if len(starts) < LAPS - 1 or np.max(np.abs(steps - LOOP)) > RATE // 1000:
        raise SystemExit("%s: laps start %s frames apart" % (name, steps.tolist()))
    # Where the take's frames come from in the file: take frame j is file
    # frame j + lead. File frame k is heard at input_start + k × drift, and
    # the laps play it whole loops after that.
    at = LOOP + RATE // 10
    source_frame, score = find(source_frames, take[at:at + RATE], 0, source_frames.size - RATE)
    if score < 0.999:
        raise SystemExit("%s: the take is not the input (match %.4f)" % (name, score))
    lead = source_frame - at
    captured = input_start + LOOP + RATE // 10 + lead * plays_at
    # The output clock counts the frames the renderer made; the sink also
    # holds the device's buffers of silence before the renderer reached it,
    # whole buffers of BUFFER frames fewer than a second's worth. So the
    # take sounds whole loops after its capture plus those buffers, and what
    # is left over must be within 1 ms.
    laps_after = int((starts[0] - captured) // LOOP)
    head = starts[0] - captured - laps_after * LOOP
    buffers = round(head / BUFFER)
    off = head - buffers * BUFFER
    if laps_after < 1 or head > RATE or abs(off) > RATE // 1000:
        raise SystemExit("%s: the take plays %.1f frames (%d buffers and %.1f) from where its input was captured, "
                         "%d loops on" % (name, head, buffers, off, laps_after))
    print("%s: %d laps, %s frames apart, drift %.6f, %d loops and %d buffers and %.1f frames from the capture" %
          (name, len(starts), sorted(set(steps.tolist())), drift, laps_after, buffers, off))
    return drift


def run(name, latency_ms, ppm, expected_drift):
    """One run checked whole. A run whose session reports that its output fell
    behind (a starved machine: the sink then holds the mute or lost buffers,
    not the session's timing) is taken again, up to three times; a failure the
    session did not explain fails at once."""
    global last_stdout
    for attempt in range(3):
        last_stdout = ""
        folder = os.path.join(work, name if attempt == 0 else "%s-again-%d" % (name, attempt))
        try:
            drift = run_once(name, folder, latency_ms, ppm)
            if abs(drift - expected_drift) > 1e-4:
                raise SystemExit("%s: drift %r, not %r" % (name, drift, expected_drift))
            return
        except SystemExit as failure:
            why = fell_behind(last_stdout)
            if why is None or attempt == 2:
                raise SystemExit("%s%s" % (failure, "" if why is None else " (the session had %s)" % why))
            print("%s; the session had %s, so it runs again" % (failure, why))


last_stdout = ""
source_frames = wav(source)
for latency in (5, 40):
    run("latency-%d" % latency, latency, 0, 1.0)
run("ppm-500", 5, 500, 1.0005)
print("ok")
