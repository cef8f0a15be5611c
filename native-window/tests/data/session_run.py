# Runs vorn_session on the virtual output and checks what it left: exit 0,
# the report's keys, and a 440 Hz tone (within 3 cents) in the sink with no
# non-numbers. With "alsa:null" as the third argument only the exit and the
# report are checked.
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

tool, work = sys.argv[1], sys.argv[2]
output = sys.argv[3] if len(sys.argv) > 3 else "virtual"
os.makedirs(work, exist_ok=True)
sink = os.path.join(work, "sink.wav")
if os.path.exists(sink):
    os.remove(sink)
env = dict(os.environ, VORN_AUDIO_OUTPUT=output, VORN_VIRTUAL_OUTPUT_WAV=sink)
run = subprocess.run([tool, os.path.join(work, "data"), "glass", "69", "1"], env=env, capture_output=True, text=True,
                     timeout=120)
if run.returncode != 0:
    raise SystemExit("vorn_session exited %d: %s %s" % (run.returncode, run.stderr, run.stdout[-2000:]))
report = json.loads(run.stdout)
checks = [
    (report["kind"] == "vorn-native-window-interactive", "kind"),
    (report["scope"] == "continuous native preview; shared music/store/instruments; bounded monitor and "
                        "diagnostics; incomplete native product", "scope"),
    (report["window"]["interactive"]["inputTraceLimit"] == 4096, "inputTraceLimit"),
    (report["window"]["visualLane"]["publishedCountReconciled"] is True, "visualLane reconciled"),
    (report["window"]["visualLane"]["capacity"] == 4096, "capacity"),
]
for ok, name in checks:
    if not ok:
        raise SystemExit("report: " + name + " " + json.dumps(report["window"])[:2000])
if output != "virtual":
    print("ok")
    raise SystemExit(0)


def wav(path):
    raw = open(path, "rb").read()
    pos, channels, rate = 12, 2, 48000
    while pos + 8 <= len(raw):
        tag, size = raw[pos:pos + 4], int.from_bytes(raw[pos + 4:pos + 8], "little")
        body = raw[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            channels = int.from_bytes(body[2:4], "little")
            rate = int.from_bytes(body[4:8], "little")
        if tag == b"data":
            return np.frombuffer(body, dtype="<f4").reshape(-1, channels)[:, 0], rate
        pos += 8 + size + (size & 1)
    raise SystemExit("no data chunk in " + path)


x, rate = wav(sink)
if np.count_nonzero(~np.isfinite(x)):
    raise SystemExit("the sink holds non-numbers")
loud = np.flatnonzero(np.abs(x) > 1e-4)
if loud.size == 0:
    raise SystemExit("the sink is silent")
# Half a second from the start of the note, past its attack.
start = loud[0] + rate // 10
seg = x[start:start + rate // 2].astype(np.float64)
n = 1 << 22
spectrum = np.abs(np.fft.rfft(seg * np.hanning(seg.size), n))
lo, hi = int(300 * n / rate), int(600 * n / rate)
k = lo + int(np.argmax(spectrum[lo:hi]))
a, b, c = np.log(spectrum[k - 1:k + 2])
k = k + 0.5 * (a - c) / (a - 2 * b + c)
hz = k * rate / n
cents = 1200 * np.log2(hz / 440.0)
if abs(cents) > 3:
    raise SystemExit("fundamental %.3f Hz is %.2f cents from 440" % (hz, cents))
print("%.3f Hz" % hz)
