"""Drives the built VORN.app on a virtual display, the way a person would:
it waits for the window, reads the page's swatches off the screen, plays a
note, quits with SIGTERM and then listens to what came out.

Usage: driver.py PATH/TO/VORN.app OUTPUT_DIR (the screenshot and each run's
standard error are kept there)
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np

WAIT = 60.0
GREEN = (0x2E, 0x7D, 0x32)
RED = (0xC6, 0x28, 0x28)
# The health while the output guard holds its mute after a long audio delay.
AMBER = (0xF9, 0xA8, 0x25)
# Page points inside the stub's boxes (see stub.css).
HEALTH_AT = (120, 80)
ANSWER_AT = (380, 80)
ON_AT = (120, 170)
OFF_AT = (320, 170)
# The close trace's keys, in the order each record holds them.
TRACE_KEYS = ["stage", "phase", "quit", "closeRequest", "error", "held", "loopState", "cachedStoragePending",
              "cachedStorageError"]
JOIN_TIMEOUT_TEXT = "Control thread did not acknowledge shutdown within"
NOTE_HZ = 440.0
# More than a WAV header: the output has written blocks of sound.
PAGE_PLAYING_BYTES = 4096


class Failure(Exception):
    pass


class Muted(Exception):
    """The page told of the mute a long audio delay causes: a starved machine
    (a sanitizer build beside other tests), not what is checked here."""


def check(condition, text):
    if not condition:
        raise Failure(text)


def wait_for(what, probe, limit=WAIT):
    end = time.monotonic() + limit
    while True:
        got = probe()
        if got:
            return got
        if time.monotonic() > end:
            raise Failure("gave up after %d s waiting for %s" % (limit, what))
        time.sleep(0.1)


def run(*command, **kw):
    try:
        return subprocess.run(command, capture_output=True, text=True, timeout=WAIT, **kw)
    except subprocess.TimeoutExpired:
        raise Failure("gave up after %d s on %s" % (WAIT, " ".join(command)))


def read_ppm(data):
    # import writes binary PPM: "P6\n<w> <h>\n<max>\n" then RGB bytes.
    fields = []
    at = 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at) + 1
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    at += 1
    check(fields[0] == b"P6" and fields[3] == b"255", "the screenshot is not an 8-bit PPM")
    width, height = int(fields[1]), int(fields[2])
    return np.frombuffer(data, np.uint8, width * height * 3, at).reshape(height, width, 3)


def screenshot(save_as=None):
    shot = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"], capture_output=True, timeout=WAIT)
    check(shot.returncode == 0, "import failed: " + shot.stderr.decode(errors="replace"))
    if save_as:
        subprocess.run(["import", "-window", "root", save_as], timeout=WAIT, check=True)
    return read_ppm(shot.stdout)


def close_to(pixel, colour):
    return all(abs(int(a) - b) <= 8 for a, b in zip(pixel, colour))


SWATCH_GREYS = ((0x9E, 0x9E, 0x9E),) + (GREEN, RED)


class Window:
    def __init__(self, wid):
        self.wid = wid
        shell = run("xdotool", "getwindowgeometry", "--shell", wid).stdout
        geometry = dict(line.split("=", 1) for line in shell.split())
        self.x, self.y = int(geometry["X"]), int(geometry["Y"])
        self.width, self.height = int(geometry["WIDTH"]), int(geometry["HEIGHT"])
        self.top = None

    def find_page(self):
        # The page sits under the window's own title bar, whose height the
        # theme decides: the health swatch's top edge (page y 60) shows where.
        def probe():
            image = screenshot()
            column = image[self.y:self.y + self.height, self.x + 5]
            for row, pixel in enumerate(column):
                if any(close_to(pixel, c) for c in SWATCH_GREYS):
                    return [row - 60]
            return None
        self.top = wait_for("the page to show its swatches", probe)[0]
        return self

    def pixel(self, image, point):
        return image[self.y + self.top + point[1], self.x + point[0]]

    def click(self, point):
        result = run("xdotool", "mousemove", "--window", self.wid, str(point[0]), str(self.top + point[1]), "click", "1")
        check(result.returncode == 0, "xdotool could not click: " + result.stderr)


def windows_named(pattern, *options):
    """The ids of the windows whose name matches. A window that goes while
    xdotool walks the tree ends its search with an X error, whatever else it
    found: that search is made again."""
    while True:
        result = run("xdotool", "search", *options, "--name", pattern)
        if "X Error" not in result.stderr:
            return result.stdout.split()


def tail(path, lines=40):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError as error:
        return "(unreadable: %s)\n" % error


def stacks(pid):
    """Every thread's stack of a running process, where gdb is installed: a
    start-up that never shows its window says where it waits."""
    gdb = shutil.which("gdb")
    if gdb is None:
        return "(no gdb here to show where it waits)\n"
    try:
        got = subprocess.run([gdb, "-p", str(pid), "-batch", "-nx", "-ex", "thread apply all bt 30"],
                             capture_output=True, text=True, timeout=WAIT)
    except subprocess.TimeoutExpired:
        return "(gdb gave up after %d s)\n" % WAIT
    return got.stdout[-20000:] + got.stderr[-2000:]


def find_window(launch):
    """The one window named VORN of the program `launch` last started. A
    program that ends first fails at once; one still without its window after
    the wait fails with its standard error and where its threads are."""
    process = launch.process

    def probe():
        found = windows_named("^VORN$", "--onlyvisible")
        if not found and process.poll() is not None:
            raise Failure("the program exited %d before its window showed; its standard error ends:\n%s" %
                          (process.returncode, tail(launch.stderr_path)))
        return found

    try:
        found = wait_for("a window named VORN", probe)
    except Failure as failure:
        if process.poll() is not None:
            raise
        raise Failure("%s; the program is still running, its standard error ends:\n%s\nits threads:\n%s" %
                      (failure, tail(launch.stderr_path), stacks(process.pid)))
    check(len(found) == 1, "expected one window named VORN, found %d" % len(found))
    return Window(found[0]).find_page()


def check_hints(window):
    props = run("xprop", "-id", window.wid, "WM_WINDOW_ROLE", "WM_NORMAL_HINTS").stdout
    check('WM_WINDOW_ROLE(STRING) = "main"' in props, "the window's role is not main:\n" + props)
    check("program specified minimum size: 640 by 680" in props, "the minimum size is not 640 by 680:\n" + props)


def start(bundle_copy, env, stderr_path, cwd=None):
    program = os.path.join(bundle_copy, "Contents", "MacOS", "vorn-desktop")
    return subprocess.Popen([program], env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=open(stderr_path, "w"))


class Launch:
    """A fresh folder holding a copy of the bundle and a home of its own, for
    runs of the program on the virtual output. Leaving it kills the program
    it last started if that is still running and removes the folder, however
    the run ended."""

    def __init__(self, bundle, prefix):
        self.temp = tempfile.mkdtemp(prefix=prefix)
        self.process = None
        self.stderr_path = None
        try:
            self.home = os.path.join(self.temp, "home")
            os.makedirs(self.home)
            self.app = os.path.join(self.temp, "VORN.app")
            shutil.copytree(bundle, self.app, symlinks=True)
        except BaseException:
            shutil.rmtree(self.temp, ignore_errors=True)
            raise

    def __enter__(self):
        return self

    def __exit__(self, *raised):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.temp, ignore_errors=True)
        return False

    def env(self, **settings):
        """This environment with the run's home and the virtual output writing
        out.wav in the folder, then `settings` over them."""
        env = dict(os.environ, HOME=self.home, VORN_AUDIO_OUTPUT="virtual",
                   VORN_VIRTUAL_OUTPUT_WAV=os.path.join(self.temp, "out.wav"))
        env.update(settings)
        return env

    def start(self, env, stderr_path, cwd=None):
        self.stderr_path = stderr_path
        self.process = start(self.app, env, stderr_path, cwd)
        return self.process


def quit_and_wait(process, stderr_path):
    process.send_signal(signal.SIGTERM)
    try:
        status = process.wait(WAIT)
    except subprocess.TimeoutExpired:
        process.kill()
        raise Failure("the program did not exit within %d s of SIGTERM" % WAIT)
    with open(stderr_path) as f:
        errors = f.read()
    check(status == 0, "the program exited %d; its standard error:\n%s" % (status, errors))
    check(JOIN_TIMEOUT_TEXT not in errors, "the control thread was not joined:\n" + errors)


def file_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def health_ready(window):
    return lambda: close_to(window.pixel(screenshot(), HEALTH_AT), GREEN)


def bridge_version(bundle_copy, home):
    program = os.path.join(bundle_copy, "Contents", "MacOS", "vorn-desktop")
    env = dict(os.environ, HOME=home, VORN_DESKTOP_DATA_DIR=os.path.join(home, "never"))
    for arguments in ([], ["--snapshot-library"]):
        before = set(os.listdir(home))
        result = subprocess.run([program, "--bridge-version"] + arguments, env=env, capture_output=True, timeout=WAIT)
        check(result.returncode == 0, "--bridge-version exited %d" % result.returncode)
        check(result.stdout == b"VORN-DESKTOP-PROTOCOL:47\n", "--bridge-version printed %r" % result.stdout)
        check(set(os.listdir(home)) == before, "--bridge-version made a folder")
    found = run("xdotool", "search", "--name", "^VORN$").stdout.split()
    check(not found, "--bridge-version opened a window")


def fundamental(samples, rate):
    # A Hann window and a long zero-padded transform, then a parabola through
    # the log-magnitude peak, put the estimate well inside a cent.
    windowed = samples * np.hanning(len(samples))
    size = 1 << 21
    spectrum = np.abs(np.fft.rfft(windowed, size))
    hz = np.fft.rfftfreq(size, 1.0 / rate)
    band = (hz > NOTE_HZ * 0.9) & (hz < NOTE_HZ * 1.1)
    at = np.flatnonzero(band)[np.argmax(spectrum[band])]
    a, b, c = np.log(spectrum[at - 1:at + 2] + 1e-30)
    offset = 0.5 * (a - c) / (a - 2 * b + c)
    return (at + offset) * rate / size


def read_float_wav(path):
    # The virtual output writes 32-bit float, which the wave module refuses:
    # the chunks are read by hand.
    with open(path, "rb") as f:
        data = f.read()
    check(data[:4] == b"RIFF" and data[8:12] == b"WAVE", "out.wav is not a WAV file")
    at, fmt, body = 12, None, None
    while at + 8 <= len(data):
        kind, size = data[at:at + 4], int.from_bytes(data[at + 4:at + 8], "little")
        chunk = data[at + 8:at + 8 + size]
        if kind == b"fmt ":
            fmt = chunk
        elif kind == b"data":
            body = chunk
        at += 8 + size + (size & 1)
    check(fmt is not None and body is not None, "out.wav has no fmt or data chunk")
    tag = int.from_bytes(fmt[0:2], "little")
    channels = int.from_bytes(fmt[2:4], "little")
    rate = int.from_bytes(fmt[4:8], "little")
    bits = int.from_bytes(fmt[14:16], "little")
    if tag == 0xFFFE:
        tag = int.from_bytes(fmt[24:26], "little")
    if tag == 3 and bits == 32:
        samples = np.frombuffer(body[:len(body) // 4 * 4], "<f4").astype(np.float64)
    elif tag == 1 and bits == 16:
        samples = np.frombuffer(body[:len(body) // 2 * 2], "<i2").astype(np.float64) / 32768.0
    elif tag == 1 and bits == 24:
        raw = np.frombuffer(body[:len(body) // 3 * 3], np.uint8).reshape(-1, 3).astype(np.int32)
        value = raw[:, 0] | (raw[:, 1] << 8) | (raw[:, 2] << 16)
        samples = np.where(value >= 1 << 23, value - (1 << 24), value).astype(np.float64) / (1 << 23)
    else:
        raise Failure("out.wav has format %d with %d bits" % (tag, bits))
    frames = len(samples) // channels
    return samples[:frames * channels].reshape(frames, channels), rate


def check_audio(path):
    samples, rate = read_float_wav(path)
    check(np.all(np.isfinite(samples)), "out.wav holds NaN or infinity")
    peak = np.max(np.abs(samples)) if samples.size else 0.0
    check(peak < 0.9999, "out.wav peaks at %.5f" % peak)
    mono = samples.mean(axis=1)
    loud = np.flatnonzero(np.abs(mono) > 1e-4)
    check(loud.size > 0, "out.wav is silent")
    first, last = loud[0], loud[-1]
    note = mono[first:last + 1]
    # A guard trip silences the output: a run of exact zeros inside the note.
    zero = note == 0.0
    longest, run_length = 0, 0
    for z in zero:
        run_length = run_length + 1 if z else 0
        longest = max(longest, run_length)
    check(longest < 32, "a run of %d zeroed samples inside the note" % longest)
    # The key is held for about a second; judge the pitch well inside that.
    held = note[int(0.1 * rate):int(0.7 * rate)]
    check(len(held) > rate // 4, "the note is only %d samples long" % len(note))
    hz = fundamental(held, rate)
    cents = 1200.0 * np.log2(hz / NOTE_HZ)
    check(abs(cents) <= 3.0, "the held note is %.3f Hz, %.2f cents from 440" % (hz, cents))
    return {"rate": rate, "peak": float(peak), "hz": float(hz), "noteSeconds": len(note) / rate}


def playing_run(launch, keep):
    temp = launch.temp
    env = launch.env(VORN_DESKTOP_DATA_DIR=os.path.join(temp, "data"))
    env.pop("VORN_DESKTOP_QA_DIR", None)
    stderr_path = os.path.join(keep, "playing.stderr")
    process = launch.start(env, stderr_path)
    try:
        window = find_window(launch)
        check((window.width, window.height) == (1440, 900),
              "the window is %dx%d, not 1440x900" % (window.width, window.height))
        check_hints(window)
        wait_for("the health swatch to turn green", health_ready(window))
        window.click(ON_AT)
        time.sleep(1.0)
        window.click(OFF_AT)
        time.sleep(0.5)
        image = screenshot(os.path.join(keep, "milestone.png"))
        answer = window.pixel(image, ANSWER_AT)
        check(close_to(answer, GREEN), "the answer swatch is %s, not green" % list(answer))
        health = window.pixel(image, HEALTH_AT)
        if close_to(health, AMBER):
            raise Muted()
        check(close_to(health, GREEN), "the health swatch is no longer green")
        colours = len(np.unique(image.reshape(-1, 3), axis=0))
        check(colours > 2, "the screenshot has only %d colours" % colours)
        quit_and_wait(process, stderr_path)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    check(os.path.isdir(os.path.join(temp, "data")), "the data folder was not made")
    return check_audio(os.path.join(temp, "out.wav"))


def qa_run(launch, keep):
    qa = os.path.join(launch.temp, "qa")
    out = os.path.join(launch.temp, "qa-out.wav")
    env = launch.env(VORN_DESKTOP_QA_DIR=qa, VORN_VIRTUAL_OUTPUT_WAV=out)
    env.pop("VORN_DESKTOP_DATA_DIR", None)
    stderr_path = os.path.join(keep, "qa.stderr")
    process = launch.start(env, stderr_path)
    try:
        # A QA run's window stays hidden, so the page is watched through what
        # it does: the session opens the output only when the page's first
        # command asks for it, in the same script that starts the page's
        # polls, and the virtual output then fills its file. Once sound is
        # flowing the page is loaded and the session has a host to save.
        wait_for("the hidden page to open the output", lambda: file_size(out) > PAGE_PLAYING_BYTES)
        check(process.poll() is None, "the QA run ended by itself")
        quit_and_wait(process, stderr_path)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    check(os.path.isdir(os.path.join(qa, "session-data")), "the QA run's data is not in session-data")
    # The close trace shows the page acknowledged and the closing save ran.
    with open(os.path.join(qa, "close-events.jsonl")) as f:
        records = [json.loads(line, object_pairs_hook=list) for line in f if line.strip()]
    for record in records:
        keys = [key for key, _ in record]
        check(keys == TRACE_KEYS, "a close record's keys are %s, not %s" % (keys, TRACE_KEYS))
    stages = [dict(record)["stage"] for record in records]
    wanted = ["requested", "frontend-flushed", "saved", "allowed"]
    check(stages[:len(wanted)] == wanted, "the close went %s, not %s first" % (stages, wanted))
    report = os.path.join(qa, "native.json")
    for query in (".window.controlThreadJoined == true", ".success == true"):
        result = run("jq", "-e", query, report)
        check(result.returncode == 0, "native.json fails %s:\n%s" % (query, open(report).read()))
    result = run("soxi", os.path.join(qa, "native.wav"))
    check(result.returncode == 0, "soxi cannot read native.wav: " + result.stderr)


def main():
    bundle, keep = sys.argv[1], sys.argv[2]
    os.makedirs(keep, exist_ok=True)
    with Launch(bundle, "vorn-milestone-") as launch:
        try:
            bridge_version(launch.app, launch.home)
            for attempt in range(5):
                try:
                    audio = playing_run(launch, keep)
                    break
                except Muted:
                    print("the output was muted after a long audio delay; the run starts again")
                    shutil.rmtree(os.path.join(launch.temp, "data"), ignore_errors=True)
            else:
                raise Failure("the output was muted after a long audio delay in five runs")
            print("out.wav:", json.dumps(audio))
            qa_run(launch, keep)
        except Failure as failure:
            print("FAILED:", failure)
            return 1
    print("desktop milestone passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
