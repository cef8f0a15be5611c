"""Drives exports and the video output of the built VORN.app on a virtual
display with two Xinerama heads, through the stub page's test hooks: a
phrase played and recorded, its WAV, MP3, stems and film exports into the
automation run's export folder, then the settings panel's video output on
the head the main window does not hold.

Usage: gui_driver.py PATH/TO/VORN.app OUTPUT_DIR PATH/TO/h264_frames.py
(each run's standard error and a screenshot are kept in OUTPUT_DIR)
"""
import base64
import json
import os
import re
import subprocess
import sys
import time

# The milestone's helpers, imported without leaving compiled files in the tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "milestone"))
import driver as milestone  # noqa: E402

Failure = milestone.Failure
check = milestone.check
wait_for = milestone.wait_for
windows_named = milestone.windows_named
run = milestone.run

GREEN = milestone.GREEN
# Page points inside the stub's boxes (see stub.css).
RECORD_AT = (520, 170)
KINDS = ["midi", "wav", "aiff", "flac", "m4a", "mp3", "stems", "dawproject", "video"]
FILM_AT = (100, 325)
SETTINGS_AT = (240, 325)
VIDEO_ANSWER_AT = (120, 80)
VIDEO_START_AT = (320, 170)
VIDEO_STOP_AT = (520, 170)
FILM = (1280, 720, 30)
PAGE_BACKGROUND = (0x20, 0x21, 0x24)


def export_at(kind):
    return (80 + 90 * KINDS.index(kind), 275)


def display_at(n):
    return (60 + 60 * n, 240)


class Page:
    """What the main page's hooks saw, as the QA probe reports it each second."""

    def __init__(self, qa):
        self.path = os.path.join(qa, "frontend.json")

    def seen(self):
        try:
            with open(self.path) as f:
                report = json.load(f)
        except (OSError, ValueError):
            return None
        own = report.get("diagnostics")
        return own if isinstance(own, dict) else None

    def wait(self, what, test):
        def probe():
            seen = self.seen()
            return seen if seen is not None and test(seen) else None
        return wait_for(what, probe)


def heads():
    """The Xinerama heads as (x, y, width, height), in the server's order."""
    text = run("xdpyinfo", "-ext", "XINERAMA").stdout
    found = [tuple(int(v) for v in m.groups())
             for m in re.finditer(r"head #\d+: (\d+)x(\d+) @ (\d+),(\d+)", text)]
    check(len(found) == 2, "expected two Xinerama heads:\n" + text)
    return [(x, y, w, h) for w, h, x, y in found]


def overlap(a, b):
    width = min(a[0] + a[2], b[0] + b[2]) - max(a[0], b[0])
    height = min(a[1] + a[3], b[1] + b[3]) - max(a[1], b[1])
    return max(width, 0) * max(height, 0)


def geometry(wid):
    shell = run("xdotool", "getwindowgeometry", "--shell", wid).stdout
    g = dict(line.split("=", 1) for line in shell.split())
    return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])


def trail_at(seen):
    """Where the trail ends, counting the steps the page has dropped."""
    return seen["dropped"] + len(seen["trail"])


def find_panel(title):
    """A panel window once it shows and its page has drawn. Found before
    that, the column read for the page's first swatch (page y 60) would pass
    through whatever lies behind the panel: the swatch counts only under a
    row of the page's own background."""
    found = wait_for("the %s panel" % title, lambda: windows_named("^%s$" % title, "--onlyvisible"))
    check(len(found) == 1, "expected one %s panel, found %d" % (title, len(found)))

    def probe():
        panel = milestone.Window(found[0])
        column = milestone.screenshot()[panel.y:panel.y + panel.height, panel.x + 5]
        for row, pixel in enumerate(column):
            if any(milestone.close_to(pixel, c) for c in milestone.SWATCH_GREYS):
                if row == 0 or not milestone.close_to(column[row - 1], PAGE_BACKGROUND):
                    return None
                panel.top = row - 60
                return panel
        return None
    return wait_for("the %s panel's page to draw" % title, probe)


def export(window, page, kind):
    """Runs one export; answers its receipt and the steps the page saw of it."""
    print("exporting", kind, flush=True)
    seen = page.seen()
    before, at = len(seen["exports"]), trail_at(seen)
    window.click(export_at(kind))
    seen = page.wait("the %s export to answer" % kind,
                     lambda s: len(s["exports"]) > before and s["exports"][before]["done"])
    entry = seen["exports"][before]
    check(entry["error"] is None, "the %s export failed: %s" % (kind, entry["error"]))
    receipt = entry["reply"]
    check(isinstance(receipt, dict) and receipt.get("kind") == kind, "the %s export answered %r" % (kind, receipt))
    check(at >= seen["dropped"], "the page dropped the %s export's first steps" % kind)
    return receipt, seen["trail"][at - seen["dropped"]:]


PHASES = ["exporting choosing", "exporting preparing", "exporting rendering", "exporting finishing"]


def check_trail(kind, steps, ended, phases):
    """The export ran, then ended finished with the next end record's id. With
    `phases` its steps went forward through the phases, rendering among them:
    the page may miss a short step between two polls, never see one twice or
    an earlier export's end."""
    # Begun, before its progress record: exporting, with no phase yet.
    shown = [s for s in steps if s != "exporting ?"]
    last = "ended finished %d" % ended
    check(shown and shown[-1] == last and shown[:-1] and all(s.startswith("exporting ") for s in shown[:-1]),
          "the %s export's state went %s, not exporting then %s" % (kind, steps, last))
    if phases:
        ranks = [PHASES.index(s) if s in PHASES else -1 for s in shown[:-1]]
        check(-1 not in ranks and ranks == sorted(set(ranks)) and PHASES.index("exporting rendering") in ranks,
              "the %s export's state went %s, not forward through %s to %s" % (kind, steps, PHASES, last))


def probe_streams(path, entries, *extra):
    result = run("ffprobe", "-v", "error", *extra, "-show_entries", "stream=" + entries, "-of", "csv=p=0", path,
                 stdin=subprocess.DEVNULL)
    check(result.returncode == 0, "ffprobe cannot read %s: %s" % (path, result.stderr))
    return result.stdout.strip()


def exports_run(app, window, page, folder, pid, keep):
    # A phrase: recording starts at the first key and ends at the second click.
    window.click(RECORD_AT)
    time.sleep(0.5)
    window.click(milestone.ON_AT)
    time.sleep(0.6)
    window.click(milestone.OFF_AT)
    time.sleep(0.3)
    window.click(RECORD_AT)
    page.wait("the recorded phrase", lambda s: s["loopNotes"] >= 1)

    receipt, wav_steps = export(window, page, "wav")
    check_trail("wav", wav_steps, 1, True)
    wav = os.path.join(folder, "Song.wav")
    check(receipt["path"] == wav, "the WAV went to %s, not %s" % (receipt["path"], wav))
    check(probe_streams(wav, "codec_name,channels") == "pcm_s24le,2", "Song.wav is not 24-bit stereo PCM")

    receipt, steps = export(window, page, "mp3")
    check_trail("mp3", steps, 2, False)
    mp3 = os.path.join(folder, "Song.mp3")
    check(receipt["path"] == mp3, "the MP3 went to %s, not %s" % (receipt["path"], mp3))
    addon = os.path.join(app, "Contents", "Frameworks", "libvorn_mp3.so")
    with open("/proc/%d/maps" % pid) as f:
        check(addon in f.read(), "the program did not load " + addon)
    checked = run("mp3val", mp3)
    # The file carries no ID3 tag by design, which mp3val mentions.
    problems = [line for line in checked.stdout.splitlines()
                if line.startswith(("WARNING", "ERROR")) and "No supported tags" not in line]
    check(checked.returncode == 0 and not problems, "mp3val finds faults in Song.mp3:\n" + checked.stdout)

    receipt, stems_steps = export(window, page, "stems")
    check_trail("stems", stems_steps, 3, True)
    stems = receipt["path"]
    check(os.path.dirname(stems) == folder and os.path.isdir(stems), "the stems are not a folder in the export folder")
    # The mix, and each part as heard and dry, in their folders.
    files = sorted(os.path.relpath(os.path.join(at, f), stems)
                   for at, _, names in os.walk(stems) for f in names if f.lower().endswith(".wav"))
    check(len(files) >= 3, "the stems folder holds only %s" % files)
    lengths = {f: run("soxi", "-s", os.path.join(stems, f)).stdout.strip() for f in files}
    check(len(set(lengths.values())) == 1 and "" not in lengths.values(), "the stems differ in length: %s" % lengths)

    window.click(FILM_AT)
    receipt, steps = export(window, page, "video")
    check_trail("video", steps, 4, False)
    film = page.seen()["film"]
    check(film and film["done"] and film["error"] is None, "the page did not serve the film: %s" % film)
    check((film["width"], film["height"], film["fps"]) == FILM, "the film job is %s" % film)
    mp4 = os.path.join(folder, "Song.mp4")
    check(receipt["path"] == mp4, "the film went to %s, not %s" % (receipt["path"], mp4))
    shown = probe_streams(mp4, "codec_name,width,height,r_frame_rate,nb_read_frames", "-count_frames",
                          "-select_streams", "v:0")
    check(shown == "h264,1280,720,30/1,%d" % film["frames"], "ffprobe counts the film as %s" % shown)
    return {"wavSteps": wav_steps, "stemsSteps": stems_steps, "stems": files, "filmFrames": film["frames"]}


def video_run(window, keep):
    screen = heads()
    main_frame = geometry(window.wid)
    # The head holding most of the main window, the first on a tie.
    holding = max(range(len(screen)), key=lambda i: (overlap(screen[i], main_frame), -i))
    other = screen[1 - holding]

    print("starting the video output", flush=True)
    window.click(SETTINGS_AT)
    panel = find_panel("Settings · VORN")
    wait_for("the video status", lambda: milestone.close_to(panel.pixel(milestone.screenshot(), VIDEO_ANSWER_AT), GREEN))
    image = milestone.screenshot()
    boxes = [milestone.close_to(panel.pixel(image, display_at(n)), GREEN) for n in range(3)]
    check(boxes == [True, False, False], "the status lists %d displays, not one" % boxes.count(True))

    panel.click(VIDEO_START_AT)

    def output_window():
        found = windows_named("^VORN Visuals$")
        if not found and milestone.close_to(panel.pixel(milestone.screenshot(), VIDEO_ANSWER_AT), milestone.RED):
            raise Failure("the settings panel's start was refused (its answer turned red)")
        return found
    found = wait_for("the video output window", output_window)
    check(len(found) == 1, "expected one video output window, found %d" % len(found))
    wid = found[0]
    shown = wait_for("the output to cover its head", lambda: geometry(wid) == other and geometry(wid))
    # The window may be found before it is mapped, when its state is written.
    seen = {}

    def above_and_bare():
        props = seen["props"] = run("xprop", "-id", wid, "_NET_WM_STATE", "_MOTIF_WM_HINTS").stdout
        hints = re.search(r"_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = (.*)", props)
        fields = [int(v, 16) for v in hints.group(1).split(",")] if hints else []
        return "_NET_WM_STATE_ABOVE" in props and len(fields) >= 3 and fields[0] & 2 and fields[2] == 0
    try:
        wait_for("the output to be kept above, without decorations", above_and_bare)
    except Failure as failure:
        raise Failure("%s:\n%s" % (failure, seen.get("props")))
    # The output page's own background, once it has drawn over the window's.
    middle = (other[0] + other[2] // 2, other[1] + other[3] // 2)
    wait_for("the output to show its page",
             lambda: milestone.close_to(milestone.screenshot()[middle[1], middle[0]], PAGE_BACKGROUND))
    milestone.screenshot(os.path.join(keep, "export_gui.png"))

    panel.click(VIDEO_STOP_AT)
    wait_for("the video output window to go", lambda: not windows_named("^VORN Visuals$"))
    return {"heads": screen, "output": list(shown)}


def lay_fixture(app, frames_script, temp):
    out = os.path.join(temp, "fixture")
    width, height, fps = FILM
    made = subprocess.run(["/usr/bin/python3", frames_script, out, "--size", "%dx%d" % (width, height),
                           "--rate", str(fps), "--seconds", "2", "--gop", str(fps)],
                          capture_output=True, text=True, timeout=milestone.WAIT)
    check(made.returncode == 0, "the fixture frames could not be made: " + made.stderr)
    # The page is served only types it knows: the pictures go as JSON.
    with open(os.path.join(out, "frames.bin"), "rb") as f:
        frames = f.read()
    pictures = []
    at = 0
    while at + 5 <= len(frames):
        size = int.from_bytes(frames[at + 1:at + 5], "big")
        pictures.append([frames[at], base64.b64encode(frames[at + 5:at + 5 + size]).decode()])
        at += 5 + size
    check(len(pictures) == 2 * fps, "the fixture has %d pictures, not %d" % (len(pictures), 2 * fps))
    with open(os.path.join(out, "avcC.bin"), "rb") as f:
        avcc = base64.b64encode(f.read()).decode()
    frontend = os.path.join(app, "Contents", "Resources", "frontend")
    with open(os.path.join(frontend, "site", "film-fixture.json"), "w") as f:
        json.dump({"avcc": avcc, "pictures": pictures}, f)
    manifest_path = os.path.join(frontend, "manifest.json")
    with open(manifest_path) as f:
        manifest = json.load(f)
    manifest["files"].append({"path": "film-fixture.json"})
    with open(manifest_path, "w") as f:
        json.dump(manifest, f)


def main():
    bundle, keep, frames_script = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(keep, exist_ok=True)
    page = None
    with milestone.Launch(bundle, "vorn-export-gui-") as launch:
        temp = launch.temp
        try:
            lay_fixture(launch.app, frames_script, temp)
            qa, folder = os.path.join(temp, "qa"), os.path.join(temp, "exports")
            os.makedirs(folder)
            # The window is in front only in the focus scenario of a QA run.
            env = launch.env(VORN_DESKTOP_QA_DIR=qa, VORN_DESKTOP_QA_EXPORT_DIR=folder,
                             VORN_DESKTOP_QA_EXPORT_SHEET_MS="0", VORN_DESKTOP_QA_FOCUS="1")
            env.pop("VORN_DESKTOP_DATA_DIR", None)
            stderr_path = os.path.join(keep, "export_gui.stderr")
            process = launch.start(env, stderr_path)
            window = milestone.find_window(launch)
            wait_for("the health swatch to turn green", milestone.health_ready(window))
            page = Page(qa)
            page.wait("the page's report", lambda s: "trail" in s)
            exported = exports_run(launch.app, window, page, folder, process.pid, keep)
            print("exports:", json.dumps(exported))
            shown = video_run(window, keep)
            print("video out:", json.dumps(shown))
            milestone.quit_and_wait(process, stderr_path)
        except Failure as failure:
            print("FAILED:", failure)
            # What the exports left, and what the page saw last, for the log.
            for at, _, names in os.walk(os.path.join(temp, "exports")):
                for name in names:
                    path = os.path.join(at, name)
                    print("  %s: %d bytes" % (os.path.relpath(path, temp), os.path.getsize(path)))
            if page is not None:
                print("  the page saw:", json.dumps(page.seen()))
            try:
                milestone.screenshot(os.path.join(keep, "export_gui-failed.png"))
            except Failure:
                pass
            return 1
    print("desktop export gui passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
