"""Runs the built VORN.app on a virtual display and talks to its live song
endpoint as the tool server would, with socat: it reads the drums, places a
four-on-the-floor pattern with the identity it read, reads it back, then
quits with SIGTERM and checks that the endpoint left nothing behind.

Usage: live_driver.py PATH/TO/VORN.app OUTPUT_DIR
"""
import json
import os
import signal
import subprocess
import sys

# The milestone's helpers, imported without leaving compiled files in the tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "milestone"))
import driver as milestone  # noqa: E402

Failure, check, wait_for, WAIT = milestone.Failure, milestone.check, milestone.wait_for, milestone.WAIT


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
    with milestone.Launch(bundle, "vorn-live-") as launch:
        try:
            data = os.path.join(launch.temp, "data")
            env = launch.env(VORN_DESKTOP_DATA_DIR=data)
            env.pop("VORN_DESKTOP_QA_DIR", None)
            stderr_path = os.path.join(keep, "live.stderr")
            process = launch.start(env, stderr_path)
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
    print("live song endpoint passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
