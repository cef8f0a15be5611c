# What a device session left behind: the fundamental of the device's sink
# (left channel of a float WAV file, or of raw stereo f32), its peak and non-numbers, and the
# 64-bit FNV-1a of the capture WAV's sample bytes, and the fundamental of the
# capture's left channel. Prints "HZ PEAK NONFINITE FNV CAPTURE_HZ".
import subprocess
import sys
import tempfile

import numpy as np


def wav_data(path):
    raw = open(path, "rb").read()
    pos = 12
    channels = 2
    while pos + 8 <= len(raw):
        tag = raw[pos:pos + 4]
        size = int.from_bytes(raw[pos + 4:pos + 8], "little")
        body = raw[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            channels = int.from_bytes(body[2:4], "little")
        if tag == b"data":
            return body, channels
        pos += 8 + size + (size & 1)
    raise SystemExit("no data chunk in " + path)


def fnv1a64(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


sink, capture, rate, fundamental = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
# A raw sink (ALSA's file PCM) is stereo f32 without a header.
body, channels = (open(sink, "rb").read(), 2) if sink.endswith(".raw") else wav_data(sink)
x = np.frombuffer(body, dtype="<f4").reshape(-1, channels)[:, 0]
nonfinite = int(np.count_nonzero(~np.isfinite(x)))
peak = float(np.max(np.abs(x[np.isfinite(x)]))) if x.size else 0.0


def pitch(left):
    with tempfile.NamedTemporaryFile(suffix=".f32") as mono:
        np.nan_to_num(left).astype(np.float32).tofile(mono.name)
        return subprocess.run([sys.executable, fundamental, mono.name, rate], capture_output=True, text=True,
                              check=True).stdout.strip()


captured = wav_data(capture)[0]
left = np.frombuffer(captured, dtype="<f4").reshape(-1, 2)[:, 0]
print(pitch(x), "%.6f" % peak, nonfinite, fnv1a64(captured), pitch(left))
