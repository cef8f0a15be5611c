"""Runs the built VORN.app's QA workflows on a virtual display, one process
(or one restart) each, and judges the files each run leaves in its QA folder.

Every run gets a fresh copy of nothing but its own temporary HOME and QA
folder; the bundle is copied once. The program drives itself: the runner
only starts it, moves focus or answers a dialog where a person would, and
reads what it wrote.

Usage: driver.py PATH/TO/VORN.app OUTPUT_DIR [WORKFLOW...] (each run's
standard error is kept in OUTPUT_DIR; with names, only those workflows run)
"""
import importlib.util
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

# The milestone driver's checks and waits, which give up after 60 s.
_spec = importlib.util.spec_from_file_location(
    "milestone_driver", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "milestone", "driver.py"))
milestone = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(milestone)
Failure, check, wait_for, WAIT = milestone.Failure, milestone.check, milestone.wait_for, milestone.WAIT
SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
DIALOG_TITLE = "VORN couldn\u2019t save your session"
UNATTENDED = "VORN QA: the closing save failed after the workflow finished: "
# The workflows whose screens the stub front end lacks: the switch, the
# phase it is given, and the workflow name its result carries.
SKIPPED = [
    ("VORN_DESKTOP_QA_SCENES", "scenes"),
    ("VORN_DESKTOP_QA_CONTROLS", "controls"),
    ("VORN_DESKTOP_QA_EDITS", "edits"),
    ("VORN_DESKTOP_QA_LIBRARY", "library"),
    ("VORN_DESKTOP_QA_FILM", "film"),
    ("VORN_DESKTOP_QA_SOUND", "sound"),
    ("VORN_DESKTOP_QA_MUSIC_CAPTURE", "music-capture"),
    ("VORN_DESKTOP_QA_LOOP_LOAD", "loop-load"),
    ("VORN_DESKTOP_QA_AUDIO", "audio"),
    ("VORN_DESKTOP_QA_TRACKS", "tracks"),
    ("VORN_DESKTOP_QA_HARDENING", "hardening"),
]


def tool(*command):
    try:
        return subprocess.run(command, capture_output=True, text=True, timeout=WAIT)
    except subprocess.TimeoutExpired:
        raise Failure("gave up after %d s on %s" % (WAIT, " ".join(command)))


def jq(query, path):
    """The value of `query` in the JSON file at `path`, as jq prints it."""
    result = tool("jq", "-c", query, path)
    check(result.returncode == 0, "jq %s %s failed: %s" % (query, path, result.stderr))
    return json.loads(result.stdout)


def read_text(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return None


def trace(qa):
    text = read_text(os.path.join(qa, "close-events.jsonl")) or ""
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def stages(qa):
    return [record["stage"] for record in trace(qa)]


def windows_named(name):
    return tool("xdotool", "search", "--name", name).stdout.split()


class Run:
    """One program run with its own HOME and QA folder."""

    def __init__(self, app, temp, keep, name, switches, autorun=True):
        self.name = name
        root = os.path.join(temp, name)
        self.home = os.path.join(root, "home")
        self.qa = os.path.join(root, "qa")
        os.makedirs(self.home)
        os.makedirs(self.qa)
        self.stderr_path = os.path.join(keep, name + ".stderr")
        self.kept = os.path.join(keep, name)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("VORN_DESKTOP_") and k not in ("VORN_MIDI_LAYER", "VORN_PRO")}
        env.update(HOME=self.home, VORN_DESKTOP_QA_DIR=self.qa, VORN_AUDIO_OUTPUT="virtual",
                   VORN_VIRTUAL_OUTPUT_WAV=os.path.join(root, "out.wav"))
        if autorun:
            env["VORN_DESKTOP_QA_AUTORUN"] = "1"
        env.update(switches)
        self.program = os.path.join(app, "Contents", "MacOS", "vorn-desktop")
        self.env = env
        self.process = None

    def file(self, name):
        return os.path.join(self.qa, name)

    def __enter__(self):
        self.stderr = open(self.stderr_path, "w")
        self.process = subprocess.Popen([self.program], env=self.env, stdout=subprocess.DEVNULL, stderr=self.stderr)
        return self

    def __exit__(self, *failed):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.stderr.close()
        # What the run left, for a failure's reader; the sound stays behind.
        shutil.rmtree(self.kept, ignore_errors=True)
        shutil.copytree(self.qa, self.kept, ignore=shutil.ignore_patterns("*.wav", "session-data"))
        return False

    def errors(self):
        return read_text(self.stderr_path) or ""

    def running(self):
        return self.process.poll() is None

    def wait_exit(self, limit=WAIT):
        try:
            return self.process.wait(limit)
        except subprocess.TimeoutExpired:
            raise Failure("%s: the program did not end within %d s; its standard error:\n%s" %
                          (self.name, limit, self.errors()))

    def exits(self, status, limit=WAIT):
        got = self.wait_exit(limit)
        check(got == status, "%s: the program exited %d, not %d; its standard error:\n%s" %
              (self.name, got, status, self.errors()))

    def result(self):
        path = self.file("results.json")
        check(os.path.exists(path), "%s: no results.json; frontend.json:\n%s\nstandard error:\n%s" %
              (self.name, read_text(self.file("frontend.json")), self.errors()))
        return jq(".", path)

    def ok(self):
        result = self.result()
        check(result.get("ok") is True, "%s: results.json is not ok: %s" % (self.name, json.dumps(result)))
        return result

    def native_ok(self):
        check(jq(".success", self.file("native.json")) is True,
              "%s: native.json has no success: %s" % (self.name, read_text(self.file("native.json"))))
        wav = tool("soxi", self.file("native.wav"))
        check(wav.returncode == 0, "%s: soxi cannot read native.wav: %s" % (self.name, wav.stderr))


def default(app, temp, keep):
    with Run(app, temp, keep, "default", {}) as run:
        # The probe rewrites its page report once a second: each version
        # read whole, never half of one.
        # Each report replaces the file whole, as a new file.
        seen = []
        while run.running():
            try:
                stat = os.stat(run.file("frontend.json"))
            except OSError:
                stat = None
            text = read_text(run.file("frontend.json"))
            if stat is not None and text is not None and (not seen or seen[-1] != (stat.st_ino, stat.st_mtime_ns)):
                json.loads(text)
                seen.append((stat.st_ino, stat.st_mtime_ns))
            time.sleep(0.05)
        run.exits(0, 1)
        run.ok()
        check(len(seen) >= 2, "default: frontend.json changed %d times, not at least twice" % len(seen))
        check(not os.path.exists(run.file("close-events.jsonl")), "default: a close flow ran without a close mode")
        run.native_ok()


def close(app, temp, keep):
    with Run(app, temp, keep, "close", {"VORN_DESKTOP_QA_CLOSE": "close"}) as run:
        wait_for("the blocked closing save", lambda: "save-failed" in stages(run.qa) or not run.running())
        # The unattended flow waits for the workflow's decision, never for a
        # person: no dialog, even a moment later.
        time.sleep(0.5)
        check(not windows_named(DIALOG_TITLE), "close: the failure dialog opened in an unattended run")
        run.exits(0)
        run.ok()
        got = stages(run.qa)
        first = ["requested", "frontend-flushed", "save-failed", "kept-open"]
        again = ["requested", "frontend-flushed", "saved", "allowed"]
        check(got[:4] == first and got[4:8] == again, "close: the trace went %s" % got)
        run.native_ok()


def discard(app, temp, keep):
    with Run(app, temp, keep, "discard", {"VORN_DESKTOP_QA_CLOSE": "discard"}) as run:
        run.exits(1)
        check(UNATTENDED in run.errors(), "discard: no unattended-failure line in:\n" + run.errors())
        check("qa-unattended-discard" in stages(run.qa), "discard: the trace went %s" % stages(run.qa))
        run.result()


def failure_ui(app, temp, keep):
    with Run(app, temp, keep, "failure_ui", {"VORN_DESKTOP_QA_CLOSE": "failure-ui"}) as run:
        found = wait_for("the failure dialog", lambda: windows_named(DIALOG_TITLE) or not run.running() and ["gone"])
        check(run.running(), "failure-ui: the program ended before its dialog; standard error:\n" + run.errors())
        check(len(found) == 1, "failure-ui: %d windows named %s" % (len(found), DIALOG_TITLE))
        focused = tool("xdotool", "windowfocus", "--sync", found[0], "key", "Escape")
        check(focused.returncode == 0, "failure-ui: xdotool could not press Escape: " + focused.stderr)
        wait_for("the kept-open decision", lambda: "kept-open" in stages(run.qa))
        run.exits(0)
        run.ok()
        got = stages(run.qa)
        check(got[:4] == ["requested", "frontend-flushed", "save-failed", "kept-open"] and
              got[4:8] == ["requested", "frontend-flushed", "saved", "allowed"], "failure-ui: the trace went %s" % got)


def restart(app, temp, keep):
    with Run(app, temp, keep, "restart", {"VORN_DESKTOP_QA_RESTART": "1"}) as run:
        # The program starts again in place of itself: the same process id.
        run.exits(0, 2 * WAIT)
        result = run.ok()
        check(result.get("afterRestart") is True, "restart: the result is not the second process's: %s" % result)
        check(read_text(run.file("restart-requested")) == "native fault admitted",
              "restart: restart-requested holds %r" % read_text(run.file("restart-requested")))
        error = jq(".error", run.file("native-before-restart.json"))
        check(error is not None, "restart: native-before-restart.json has no error")
        run.native_ok()


def focus(app, temp, keep):
    sink = subprocess.Popen(["xev", "-name", "vorn-qa-focus-sink"], stdout=subprocess.DEVNULL)
    try:
        sink_id = wait_for("the xev window", lambda: windows_named("^vorn-qa-focus-sink$"))[0]
        with Run(app, temp, keep, "focus", {"VORN_DESKTOP_QA_FOCUS": "1"}, autorun=False) as run:
            main = wait_for("the VORN window", lambda: tool("xdotool", "search", "--onlyvisible", "--name",
                                                            "^VORN$").stdout.split())[0]
            # With no window manager focus moves only when told. The page
            # holds its note once it has focus and a ready session; until
            # then a loss of focus finds nothing held and writes nothing.
            def moved():
                tool("xdotool", "windowfocus", "--sync", main)
                time.sleep(0.5)
                tool("xdotool", "windowfocus", "--sync", sink_id)
                time.sleep(0.5)
                return os.path.exists(run.file("focus.json"))
            wait_for("focus.json", moved)
            record = jq(".", run.file("focus.json"))
            check(record.get("beforeHeld") == 1 and record.get("afterHeld") == 0,
                  "focus: focus.json reads %s" % record)
            # A file named "close" ends a run at the page's next events poll.
            open(run.file("close"), "w").close()
            run.exits(0)
    finally:
        sink.kill()
        sink.wait()


def midi(app, temp, keep):
    switches = {"VORN_DESKTOP_QA_MIDI": "sequence-and-chords", "VORN_DESKTOP_QA_CLOSE": "midi",
                "VORN_DESKTOP_SILENT": "1", "VORN_MIDI_LAYER": "bus"}
    with Run(app, temp, keep, "midi", switches) as run:
        run.exits(0, 2 * WAIT)
        result = run.ok()
        pid = run.process.pid
        check(result.get("status") == "Connected \u00b7 VORN private QA %d 0" % pid,
              "midi: the session showed %r" % result.get("status"))
        check(result.get("phase") == "sequence-and-chords", "midi: the phase is %r" % result.get("phase"))
        check((result.get("afterSequence"), result.get("afterChords")) == (4, 320),
              "midi: the session counted %s" % result)


def smf(notes, ticks_per_beat=480, tempo_us=500000):
    """A format-0 MIDI file of (key, start seconds, length seconds) notes."""
    events = []
    for key, start, length in notes:
        events.append((start, bytes([0x90, key, 100])))
        events.append((start + length, bytes([0x80, key, 0])))
    events.sort(key=lambda e: e[0])
    track = bytearray(b"\x00\xff\x51\x03" + tempo_us.to_bytes(3, "big"))
    now = 0
    for at, message in events:
        tick = round(at * 1e6 / tempo_us * ticks_per_beat)
        delta, now = tick - now, tick
        var = [delta & 0x7F]
        while delta > 0x7F:
            delta >>= 7
            var.insert(0, 0x80 | (delta & 0x7F))
        track += bytes(var) + message
    track += b"\x00\xff\x2f\x00"
    return b"MThd" + struct.pack(">IHHH", 6, 0, 1, ticks_per_beat) + b"MTrk" + struct.pack(">I", len(track)) + track


def make(app, temp, keep):
    # Single piano notes, 1.2 s apart, each held 0.8 s.
    root = os.path.join(temp, "make-take")
    os.makedirs(root)
    song = os.path.join(root, "notes.mid")
    take = os.path.join(root, "piano notes.wav")
    with open(song, "wb") as f:
        f.write(smf([(key, 0.5 + 1.2 * i, 0.8) for i, key in enumerate([48, 55, 60, 67])]))
    made = tool("fluidsynth", "-ni", "-F", take, "-r", "48000", SOUNDFONT, song)
    check(made.returncode == 0 and os.path.getsize(take) > 44, "fluidsynth could not write the take: " + made.stderr)
    with Run(app, temp, keep, "make", {"VORN_DESKTOP_QA_MAKE": "1", "VORN_DESKTOP_QA_RECORDING": take}) as run:
        run.exits(0, 3 * WAIT)
        result = run.ok()
        check(isinstance(result.get("lastLine"), str) and result["lastLine"],
              "make: no capture line in %s" % result)
        instruments = os.path.join(run.qa, "session-data", "instruments")
        found = os.listdir(instruments) if os.path.isdir(instruments) else []
        check(len(found) == 1, "make: the library's instruments are %s after making %r" % (found, result.get("made")))


def skipped(app, temp, keep):
    def one(row):
        switch, workflow = row
        phase = "phase-" + workflow
        # The hardening switch only chooses its script: it has no phase.
        echoed = None if workflow == "hardening" else phase
        with Run(app, temp, keep, "skipped-" + workflow, {switch: phase}) as run:
            run.exits(0)
            result = run.result()
            check(result.get("workflow") == workflow and result.get("phase") == echoed and result.get("skipped"),
                  "%s: results.json is %s" % (workflow, result))
    # One at a time: a second instance on the same session bus hands itself
    # to the first and ends.
    for row in SKIPPED:
        one(row)


WORKFLOWS = [("default", default), ("close", close), ("discard", discard), ("failure-ui", failure_ui),
             ("restart", restart), ("focus", focus), ("midi", midi), ("make", make), ("skipped", skipped)]


def main():
    bundle, keep = sys.argv[1], sys.argv[2]
    chosen = sys.argv[3:]
    os.makedirs(keep, exist_ok=True)
    temp = tempfile.mkdtemp(prefix="vorn-qa-")
    failures = []
    try:
        app = os.path.join(temp, "VORN.app")
        shutil.copytree(bundle, app, symlinks=True)
        for name, workflow in WORKFLOWS:
            if chosen and name not in chosen:
                continue
            began = time.monotonic()
            try:
                workflow(app, temp, keep)
                print("%s passed in %.1f s" % (name, time.monotonic() - began), flush=True)
            except Failure as failure:
                print("%s FAILED after %.1f s: %s" % (name, time.monotonic() - began, failure), flush=True)
                failures.append(name)
    finally:
        shutil.rmtree(temp, ignore_errors=True)
    if failures:
        print("FAILED:", " ".join(failures))
        return 1
    print("desktop QA workflows passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
