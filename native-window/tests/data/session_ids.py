# Runs vorn_session on the virtual output for every id the instrument
# listing gives: stock and built-in ids play what they name (the report
# selects the id, the note starts on that instrument, the sink sounds, and no
# two of them sound alike), the library installs the listing's stock suite
# and nothing else, a recorded piano without
# samples is refused with its reason and no report, and a session killed with
# SIGKILL mid-note leaves a sink whose header covers all but half a second of
# the frames written.
import hashlib
import json
import os
import signal
import subprocess
import sys
import time

tool, work = sys.argv[1], sys.argv[2]
os.makedirs(work, exist_ok=True)
env = {k: v for k, v in os.environ.items() if k != "VORN_PIANO_ASSETS"}
env["VORN_AUDIO_OUTPUT"] = "virtual"
problems = []


def sink_path(tag):
    path = os.path.join(work, tag + ".wav")
    if os.path.exists(path):
        os.remove(path)
    return path


def data_bytes(raw):
    pos = 12
    while pos + 8 <= len(raw):
        tag, size = raw[pos:pos + 4], int.from_bytes(raw[pos + 4:pos + 8], "little")
        if tag == b"data":
            return pos + 8, size
        pos += 8 + size + (size & 1)
    raise SystemExit("no data chunk")


def run(instrument, tag):
    """One session; run again (up to three times) only when it ended muted
    after a long audio delay, which a starved machine causes and the session
    reports: what is checked here is which sound an id plays."""
    for attempt in range(3):
        sink = sink_path(tag)
        done = subprocess.run([tool, os.path.join(work, "data"), instrument, "60", "0.5"],
                              env=dict(env, VORN_VIRTUAL_OUTPUT_WAV=sink), capture_output=True, text=True, timeout=180)
        if done.returncode == 0 or "Sound muted after a long audio delay" not in done.stderr:
            break
        print("%s: the session was muted after a long audio delay; it runs again" % instrument)
    return done, sink


# The ids the instrument listing shows a person: the built-ins it lists
# (the two recorded pianos among them, refused below without samples) and
# the stock suite, in its order.
BUILTINS = ["glass", "waves", "wurlitzer", "vibraphone", "organ", "rhodes", "ice"]
STOCK = ["vorn-piano", "vorn-phase-77", "vorn-electric-piano", "vorn-organ", "vorn-clav", "vorn-bells",
         "vorn-waves", "vorn-bass", "vorn-synth", "vorn-strings", "vorn-star-saw"]


def started_as(report):
    """What the report's first note started on: a built-in's name, or the
    library id installed in the slot and generation it started from."""
    installed = {}
    for row in report["commands"]:
        intent = row.get("intent", {})
        if intent.get("kind") == "install-library":
            installed[(intent["slot"], intent["generation"])] = intent["id"]
        elif intent.get("kind") == "start":
            return intent["instrument"]
        elif intent.get("kind") == "start-custom":
            return installed.get((intent["slot"], intent["generation"]), "an uninstalled slot")
    return None


def suite(report):
    return [row["intent"]["id"] for row in report["commands"] if row.get("intent", {}).get("kind") == "park-library"]


sounds = {}
for instrument in BUILTINS + STOCK:
    done, sink = run(instrument, instrument)
    if done.returncode != 0:
        problems.append("%s exited %d: %s" % (instrument, done.returncode, done.stderr[-500:]))
        continue
    report = json.loads(done.stdout)
    if report["instruments"]["selected"] != instrument:
        problems.append("%s selected %s" % (instrument, report["instruments"]["selected"]))
    if started_as(report) != instrument:
        problems.append("%s started its note on %s" % (instrument, started_as(report)))
    if sorted(suite(report)) != sorted(STOCK):
        problems.append("%s: the library installed the suite %s" % (instrument, suite(report)))
    if report["device"]["nonzeroOutputSamples"] == 0:
        problems.append(instrument + " was silent")
    raw = open(sink, "rb").read()
    start, size = data_bytes(raw)
    sounds[instrument] = hashlib.sha256(raw[start:start + size]).hexdigest()
if len(set(sounds.values())) != len(sounds):
    problems.append("two ids sound alike: %s" % sounds)

for instrument in ["piano", "lofi"]:
    done, _ = run(instrument, instrument)
    if done.returncode == 0 or done.stdout.strip():
        problems.append("%s was not refused (exit %d)" % (instrument, done.returncode))
    if "recorded piano" not in done.stderr or "VORN_PIANO_ASSETS" not in done.stderr:
        problems.append("%s refused without its reason: %r" % (instrument, done.stderr[-300:]))

# Killed mid-note: the header lags the frames on disk by at most half a second.
sink = sink_path("killed")
child = subprocess.Popen([tool, os.path.join(work, "data"), "glass", "60", "20"],
                         env=dict(env, VORN_VIRTUAL_OUTPUT_WAV=sink), stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
deadline = time.time() + 60
while time.time() < deadline and (not os.path.exists(sink) or os.path.getsize(sink) < 48000 * 8 * 3):
    time.sleep(0.05)
time.sleep(1.37)
child.send_signal(signal.SIGKILL)
child.wait()
raw = open(sink, "rb").read()
start, size = data_bytes(raw)
written = len(raw) - start
if size > written or written - size > 48000 * 8 // 2:
    problems.append("after SIGKILL the header says %d data bytes where %d were written" % (size, written))

if problems:
    raise SystemExit("\n".join(problems))
print("ok: %d ids, killed sink %d of %d bytes" % (len(sounds), size, written))
