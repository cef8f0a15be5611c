"""Makes an instrument through the built VORN.app on a virtual display, the
way a person would: the page's "Make an instrument" button opens the file
panel, the path of a FluidSynth recording of single piano notes is typed into
it, and once the page shows the made instrument in the library and selected,
a note is played on it and its pitch is heard on the virtual output.

Usage: gui_driver.py PATH/TO/VORN.app OUTPUT_DIR (the screenshots and the
program's standard error are kept there)

Every wait gives up after a minute, except the making itself, which may take
long in a sanitizer build: it is bounded by the test's own time-out.
"""
import os
import subprocess
import sys
import time

import mido
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "milestone"))
import driver  # noqa: E402  (the milestone's window, screen and sound helpers)
from driver import Failure, check, close_to, run, wait_for  # noqa: E402

FONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
PANEL_TITLE = "Add a VORN instrument or a recording"
TAKE = "gui-take"  # the file's stem; its display name "Gui take" gives this id
KEYS = [62, 69, 76]  # the note played afterwards is the middle one, A4
PLAYED = 69
NOTE_HZ = 440.0
CENTS = 5.0
MAKE_AT = (720, 170)
CAPTURE_AT = (755, 97)  # the swatch's corner, clear of its line of text
GREY = (0x9E, 0x9E, 0x9E)
AMBER = (0xF9, 0xA8, 0x25)
GREEN = driver.GREEN
RED = driver.RED


def render_take(folder):
    """Single piano notes with gaps, dry, as a 48 kHz WAV."""
    song = mido.MidiFile(ticks_per_beat=480)  # 120 beats a minute: 960 ticks a second
    track = mido.MidiTrack()
    song.tracks.append(track)
    track.append(mido.Message("program_change", program=0, time=0))
    events = []
    for i, key in enumerate(KEYS):
        start = 0.5 + 1.2 * i
        events.append((start, mido.Message("note_on", note=key, velocity=100)))
        events.append((start + 0.8, mido.Message("note_off", note=key, velocity=0)))
    now = 0
    for seconds, message in sorted(events, key=lambda e: e[0]):
        tick = round(seconds * 960)
        track.append(message.copy(time=tick - now))
        now = tick
    track.append(mido.MetaMessage("end_of_track", time=round(0.9 * 960)))
    midi = os.path.join(folder, "notes.mid")
    song.save(midi)
    take = os.path.join(folder, TAKE + ".wav")
    result = run("fluidsynth", "-n", "-i", "-q", "-R", "0", "-C", "0", "-r", "48000", "-g", "0.8", "-F", take, FONT, midi)
    check(result.returncode == 0 and os.path.getsize(take) > 48000, "FluidSynth did not render the take: " + result.stderr)
    return take


def key(*keys):
    result = run("xdotool", "key", "--clearmodifiers", *keys)
    check(result.returncode == 0, "xdotool could not press %s: %s" % (" ".join(keys), result.stderr))


def pick_in_panel(path):
    result = run("xdotool", "search", "--sync", "--onlyvisible", "--name", "^%s$" % PANEL_TITLE)
    check(result.returncode == 0 and result.stdout.split(), "no file panel titled %r appeared" % PANEL_TITLE)
    panel = result.stdout.split()[0]
    # No window manager runs on the virtual display: the panel is given the
    # keyboard directly.
    run("xdotool", "windowfocus", "--sync", panel)
    key("ctrl+l")
    time.sleep(0.5)
    typed = run("xdotool", "type", "--clearmodifiers", "--delay", "20", path)
    check(typed.returncode == 0, "xdotool could not type the path: " + typed.stderr)
    time.sleep(0.5)
    # The location's completion may take the first Return for itself; the
    # panel closes once it has answered.
    def closed():
        return not run("xdotool", "search", "--onlyvisible", "--name", "^%s$" % PANEL_TITLE).stdout.split()
    for _ in range(3):
        key("Return")
        try:
            wait_for("the file panel to close", closed, 3.0)
            return
        except Failure:
            pass
    wait_for("the file panel to close", closed)


def made(window, keep):
    """Waits, as long as the test's time-out allows, for the capture swatch
    to turn green; red or a health failure ends the wait at once."""
    while True:
        image = driver.screenshot()
        colour = window.pixel(image, CAPTURE_AT)
        if close_to(colour, GREEN):
            return
        if close_to(colour, RED):
            driver.screenshot(os.path.join(keep, "failed.png"))
            raise Failure("the making failed (see failed.png and desktop.stderr)")
        check(close_to(colour, GREY) or close_to(colour, AMBER),
              "the capture swatch shows %s" % list(colour))
        time.sleep(0.5)


def data_chunk(path):
    """Where the sound of a WAV file starts, and the bytes of one frame."""
    with open(path, "rb") as f:
        data = f.read(4096)
    at, frame = 12, None
    while at + 8 <= len(data):
        kind, size = data[at:at + 4], int.from_bytes(data[at + 4:at + 8], "little")
        if kind == b"fmt ":
            frame = int.from_bytes(data[at + 20:at + 22], "little")
        elif kind == b"data":
            return at + 8, frame
        at += 8 + size + (size & 1)
    raise Failure("out.wav has no data chunk")


def frames_written(path):
    size = driver.file_size(path)
    if size == 0:
        return 0
    start, frame = data_chunk(path)
    return max(0, size - start) // frame


def play(window, out):
    """Plays the note; again while the output guard mutes a starved
    sanitized build (the health turns amber). Gives the first frame of the
    played attempt."""
    for attempt in range(5):
        wait_for("the health swatch to turn green", driver.health_ready(window))
        first = frames_written(out)
        window.click(driver.ON_AT)
        time.sleep(1.0)
        window.click(driver.OFF_AT)
        time.sleep(0.5)
        if not close_to(window.pixel(driver.screenshot(), driver.HEALTH_AT), driver.AMBER):
            return first
        print("the output was muted after a long audio delay; the note is played again")
    raise Failure("the output was muted after a long audio delay in five attempts")


def check_note(path, first):
    samples, rate = driver.read_float_wav(path)
    check(np.all(np.isfinite(samples)), "out.wav holds NaN or infinity")
    mono = samples[first:].mean(axis=1)
    loud = np.flatnonzero(np.abs(mono) > 1e-4)
    check(loud.size > 0, "the made instrument's note is silent")
    note = mono[loud[0]:loud[-1] + 1]
    held = note[int(0.1 * rate):int(0.7 * rate)]
    check(len(held) > rate // 4, "the note is only %d samples long" % len(note))
    hz = driver.fundamental(held, rate)
    cents = 1200.0 * np.log2(hz / NOTE_HZ)
    check(abs(cents) <= CENTS, "the note is %.3f Hz, %.2f cents from %.0f" % (hz, cents, NOTE_HZ))
    return hz, cents


def find_instrument(data):
    for folder, names, _ in os.walk(data):
        if os.path.basename(folder) == "instruments" and TAKE in names:
            return os.path.join(folder, TAKE)
    return None


def main():
    bundle, keep = sys.argv[1], sys.argv[2]
    os.makedirs(keep, exist_ok=True)
    began = time.monotonic()
    with driver.Launch(bundle, "vorn-make-gui-") as launch:
        temp = launch.temp
        try:
            take = render_take(temp)
            data, out = os.path.join(temp, "data"), os.path.join(temp, "out.wav")
            env = launch.env(VORN_DESKTOP_DATA_DIR=data)
            env.pop("VORN_DESKTOP_QA_DIR", None)
            stderr_path = os.path.join(keep, "desktop.stderr")
            process = launch.start(env, stderr_path)
            try:
                window = driver.find_window(launch)
                wait_for("the health swatch to turn green", driver.health_ready(window))
                window.click(MAKE_AT)
                pick_in_panel(take)
                made(window, keep)
                made_at = time.monotonic() - began
                check(find_instrument(data) is not None, "no instrument folder %r in the library" % TAKE)
                first = play(window, out)
                driver.screenshot(os.path.join(keep, "made.png"))
                driver.quit_and_wait(process, stderr_path)
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()
            hz, cents = check_note(out, first)
            print("made %s after %.1f s; A4 on it is %.3f Hz (%+.2f cents)" % (TAKE, made_at, hz, cents))
        except Failure as failure:
            print("FAILED:", failure)
            return 1
    print("the instrument maker's run passed in %.1f s" % (time.monotonic() - began))
    return 0


if __name__ == "__main__":
    sys.exit(main())
