"""Kills the built vorn-desktop again and again and checks that its web
processes end with it: WebKit's helpers are not ours to signal, so nothing
but their own watch of the app can end them, and a helper left behind keeps
a page, its memory and perhaps the audio device's clients alive.

Usage: web_children.py PATH/TO/VORN.app KILLS (on a virtual display with its
own session bus)

A helper still running 10 s after the app fails; how long the slowest took is
printed, not judged: on a busy machine a helper's own watch may take over a
second to notice, which is load, not a helper left behind.
"""
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

START_LIMIT = 60.0
SEED = 1260


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        # The name sits in parentheses and may hold spaces; the fields after
        # it are state then parent.
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == pid:
            found.append((int(entry), name))
    return found


def alive(pid):
    # A killed helper re-parented to a PID 1 that does not reap stays a
    # zombie: it has ended, and counts as gone.
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2:].split()[0] != "Z"


def one_kill(program, env, pause):
    process = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        end = time.monotonic() + START_LIMIT
        while True:
            web = [(pid, name) for pid, name in children_of(process.pid) if name.startswith("WebKit")]
            if any(name.startswith("WebKitWebProc") for _, name in web):
                break
            if process.poll() is not None:
                raise RuntimeError("vorn-desktop ended by itself with %d" % process.returncode)
            if time.monotonic() > end:
                raise RuntimeError("no web process appeared within %d s" % START_LIMIT)
            time.sleep(0.02)
        # Kill at a different moment of the page's life each time: while it
        # loads, while it starts its polls, once it runs.
        time.sleep(pause)
        web = [(pid, name) for pid, name in children_of(process.pid) if name.startswith("WebKit")]
        process.send_signal(signal.SIGKILL)
        process.wait()
        killed = time.monotonic()
        left = list(web)
        while left and time.monotonic() - killed < 10.0:
            left = [(pid, name) for pid, name in left if alive(pid)]
            time.sleep(0.005)
        gone = time.monotonic() - killed
        for pid, _ in left:
            os.kill(pid, signal.SIGKILL)
        return gone, [name for _, name in web], [name for _, name in left]
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def main():
    bundle, kills = sys.argv[1], int(sys.argv[2])
    program = os.path.join(bundle, "Contents", "MacOS", "vorn-desktop")
    temp = tempfile.mkdtemp(prefix="vorn-web-children-")
    pauses = random.Random(SEED)
    slowest = 0.0
    failures = []
    try:
        os.makedirs(os.path.join(temp, "home"))
        env = dict(os.environ, VORN_DESKTOP_DATA_DIR=os.path.join(temp, "data"), HOME=os.path.join(temp, "home"),
                   VORN_AUDIO_OUTPUT="virtual", NO_AT_BRIDGE="1")
        env.pop("VORN_DESKTOP_QA_DIR", None)
        for kill in range(kills):
            gone, web, left = one_kill(program, env, pauses.uniform(0.0, 1.5))
            slowest = max(slowest, gone)
            if left:
                failures.append("kill %d: %s still running 10 s after the app" % (kill + 1, ", ".join(left)))
    except RuntimeError as error:
        print("FAILED:", error)
        return 1
    finally:
        shutil.rmtree(temp, ignore_errors=True)
    print("%d kills, slowest web process end %.0f ms after the app's" % (kills, slowest * 1000))
    if failures:
        print("FAILED:\n" + "\n".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
