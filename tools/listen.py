#!/usr/bin/python3
"""Writes every shipped instrument to WAV for listening, rendered by the
tool server's render_phrase (so each file sounds as an agent's render of
the same id does, and is the same 32-bit float WAV). Each suite instrument
is also written at the settings of every old id that migrates onto it
("<suite id>-as-<old id>.wav"), so the two can be compared.

    tools/listen.py [--build build/release] [--no-build] [--out $TMPDIR/vorn-listen] [id ...]

Builds vorn_listen (the list of renders) and vorn-mcp; the server runs with a
scratch folder and an empty library of its own under TMPDIR, removed after.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Three notes of a second and a half each; a kit plays its kick, snare and hat.
NOTES = [(48, 0.6), (60, 0.8), (67, 0.5)]
KIT_NOTES = [(36, 0.8), (38, 0.8), (42, 0.6)]


def build(build_dir, make):
    if make:
        subprocess.run(["cmake", "--build", build_dir, "--target", "vorn_listen", "vorn-mcp"], check=True)
    return os.path.join(build_dir, "audio-render", "vorn_listen"), os.path.join(build_dir, "mcp", "vorn-mcp")


def phrase(kit):
    return [{"key": key, "velocity": velocity, "start": 1.5 * i, "duration": 1.2}
            for i, (key, velocity) in enumerate(KIT_NOTES if kit else NOTES)]


class Server:
    """vorn-mcp over its standard streams, one request at a time."""

    def __init__(self, exe, library, scratch):
        self.process = subprocess.Popen([exe, "--library", library, "--scratch", scratch], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.next_id = 1
        self.call("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                 "clientInfo": {"name": "listen", "version": "1"}})
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def send(self, message):
        self.process.stdin.write(json.dumps(message) + "\n")
        self.process.stdin.flush()

    def call(self, method, params):
        asked = self.next_id
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": asked, "method": method, "params": params})
        for line in self.process.stdout:
            message = json.loads(line)
            if message.get("id") == asked:
                if "error" in message:
                    raise RuntimeError(message["error"].get("message", "error"))
                return message["result"]
        raise RuntimeError("vorn-mcp ended without answering")

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build/release"))
    parser.add_argument("--out", default=os.path.join(tempfile.gettempdir(), "vorn-listen"))
    parser.add_argument("--no-build", action="store_true", help="use the programs already built")
    parser.add_argument("ids", nargs="*")
    args = parser.parse_args()
    lister, server_exe = build(args.build, not args.no_build)
    listed = subprocess.run([lister], check=True, capture_output=True, text=True).stdout
    renders = [json.loads(line) for line in listed.splitlines() if line.strip()]
    if args.ids:
        known = {r["instrument"] for r in renders} | {r["name"] for r in renders}
        unknown = [i for i in args.ids if i not in known]
        if unknown:
            print("unknown id: " + ", ".join(unknown), file=sys.stderr)
            return 2
        renders = [r for r in renders if r["instrument"] in args.ids or r["name"] in args.ids]
    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vorn-listen-")
    failures = 0
    try:
        server = Server(server_exe, os.path.join(work, "library"), os.path.join(work, "scratch"))
        for render in renders:
            arguments = {"instrument": render["instrument"], "notes": phrase(render["kit"]), "detail": "minimal"}
            if render["macros"]:
                arguments["controls"] = {"macros": render["macros"]}
            result = server.call("tools/call", {"name": "render_phrase", "arguments": arguments})
            made = result.get("structuredContent") or {}
            if result.get("isError") and "not a built-in" in json.dumps(result):
                # An id the tool server does not ship goes as its definition.
                del arguments["instrument"]
                arguments["definition"] = render["definition"]
                result = server.call("tools/call", {"name": "render_phrase", "arguments": arguments})
                made = result.get("structuredContent") or {}
            if result.get("isError") or "wav" not in made:
                text = " ".join(c.get("text", "") for c in result.get("content", []))
                print(f"{render['name']}: {text}", file=sys.stderr)
                failures += 1
                continue
            path = os.path.join(args.out, render["name"] + ".wav")
            shutil.move(made["wav"], path)
            print(f"{path} ({made.get('true_peak_dbtp')} dBTP)")
        server.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
