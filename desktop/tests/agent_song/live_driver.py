"""Runs the built VORN.app on a virtual display and talks to its live song
endpoint as the tool server would, with socat: it reads the drums, places a
four-on-the-floor pattern with the identity it read, reads it back, then
quits with SIGTERM and checks that the endpoint left nothing behind.

Usage: live_driver.py PATH/TO/VORN.app OUTPUT_DIR
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

WAIT = 60.0


class Failure(Exception):
    pass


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
        time.sleep(0.2)


def call(socket, request):
    try:
        done = subprocess.run(["socat", "-t5", "-", "UNIX-CONNECT:" + socket], input=json.dumps(request) + "\n",
                              capture_output=True, text=True, timeout=WAIT)
    except subprocess.TimeoutExpired:
        raise Failure("gave up after %d s on a call" % WAIT)
    lines = done.stdout.splitlines()
    check(len(lines) == 1, "the reply is not one line: %r" % done.stdout)
    return json.loads(lines[0])


def main():
    bundle, keep = sys.argv[1], sys.argv[2]
    os.makedirs(keep, exist_ok=True)
    temp = tempfile.mkdtemp(prefix="vorn-live-")
    process = None
    try:
        os.makedirs(os.path.join(temp, "home"))
        app = os.path.join(temp, "VORN.app")
        shutil.copytree(bundle, app, symlinks=True)
        data = os.path.join(temp, "data")
        env = dict(os.environ, VORN_DESKTOP_DATA_DIR=data, HOME=os.path.join(temp, "home"),
                   VORN_AUDIO_OUTPUT="virtual", VORN_VIRTUAL_OUTPUT_WAV=os.path.join(temp, "out.wav"))
        env.pop("VORN_DESKTOP_QA_DIR", None)
        stderr_path = os.path.join(keep, "live.stderr")
        process = subprocess.Popen([os.path.join(app, "Contents", "MacOS", "vorn-desktop")], env=env,
                                   stdout=subprocess.DEVNULL, stderr=open(stderr_path, "w"))
        session_file = os.path.join(data, "agent-session")
        wait_for("agent-session", lambda: os.path.exists(session_file))
        with open(session_file) as f:
            session = f.read()
        check(len(session) == 32 and "\n" not in session, "the session file holds %r" % session)
        socket = "/tmp/vorn-agent-%s/song.sock" % session

        def read():
            reply = call(socket, {"tool": "get_song_drums"})
            return reply.get("result")

        first = wait_for("a drum read", read)
        hits = [{"voice": 0, "step": step} for step in (0, 4, 8, 12)]
        placed = call(socket, {"tool": "put_song_drums", "arguments": {
            "session": first["session"], "song_id": first["song_id"], "revision": first["revision"],
            "pattern": {"length": 16, "hits": hits}}})
        check("result" in placed, "the pattern was not placed: %s" % placed)
        again = call(socket, {"tool": "get_song_drums", "arguments": {"slot": placed["result"]["slot"]}})["result"]
        check(again["revision"] == placed["result"]["revision"], "the second read has revision %s, not %s" %
              (again["revision"], placed["result"]["revision"]))
        check([h["step"] for h in again["hits"] if h["voice"] == 0] == [0, 4, 8, 12],
              "the pattern reads back as %s" % again["hits"])

        process.send_signal(signal.SIGTERM)
        try:
            status = process.wait(WAIT)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not exit within %d s of SIGTERM" % WAIT)
        with open(stderr_path) as f:
            errors = f.read()
        check(status == 0, "the program exited %d; its standard error:\n%s" % (status, errors))
        check(not os.path.exists(os.path.dirname(socket)), "the socket folder is still there")
        check(not os.path.exists(session_file), "agent-session is still there")
    except Failure as failure:
        print("FAILED:", failure)
        return 1
    finally:
        if process is not None and process.poll() is None:
            process.kill()
            process.wait()
        shutil.rmtree(temp, ignore_errors=True)
    print("live song endpoint passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
