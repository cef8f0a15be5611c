"""Runs the built vorn-desktop as the Library's backup tool, the way a person
would from a terminal while VORN is not running: every line, exit status and
folder it leaves, judged here with hashlib and filecmp.

Usage: backup_cli.py PATH/TO/vorn-desktop
"""
import filecmp
import hashlib
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

PROGRAM = sys.argv[1]
FAILED = "VORN backup failed. "
LOCKS = {"settings.lock", "current-loop.lock", "index.lock"}
failures = []


def check(ok, text):
    if not ok:
        failures.append(text)


def run(args, env, timeout=60):
    started = time.monotonic()
    done = subprocess.run([PROGRAM] + args, env=env, capture_output=True, text=True, timeout=timeout)
    return done.returncode, done.stdout, done.stderr, time.monotonic() - started


def library(root):
    data = os.path.join(root, "Library")
    os.makedirs(os.path.join(data, "songs", "history"))
    with open(os.path.join(data, "settings.json"), "w") as f:
        f.write('{"volume": 0.5}')
    with open(os.path.join(data, "songs", "index.json"), "w") as f:
        f.write('{"songs": []}')
    with open(os.path.join(data, "songs", "history", "one.json"), "wb") as f:
        f.write(os.urandom(70000))
    return data


def inventory(folder):
    out = {}
    for here, dirs, files in os.walk(folder):
        for d in dirs:
            out[os.path.relpath(os.path.join(here, d), folder)] = "Directory"
        for name in files:
            rel = os.path.relpath(os.path.join(here, name), folder)
            if rel in ("settings.lock", "current-loop.lock", "songs/index.lock"):
                continue
            data = open(os.path.join(here, name), "rb").read()
            out[rel] = {"File": {"bytes": len(data), "sha256": hashlib.sha256(data).hexdigest()}}
    return out


def differs_only_in_locks(a, b):
    compared = filecmp.dircmp(a, b)
    stack = [compared]
    while stack:
        c = stack.pop()
        extra = set(c.left_only) | set(c.right_only)
        if extra - LOCKS or c.diff_files or c.funny_files:
            return False
        stack.extend(c.subdirs.values())
    return True


def saved_path(out):
    prefix = "Saved the current Library in "
    check(out.startswith(prefix) and out.endswith("\n") and out.count("\n") == 1, "the success line: %r" % out)
    return out[len(prefix):-1]


def killed_at(args, env, delay):
    process = subprocess.Popen([PROGRAM] + args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(delay)
    process.kill()
    process.wait()


def snapshots_whole(backups):
    for name in os.listdir(backups):
        if not name.startswith("Library-"):
            continue
        folder = os.path.join(backups, name)
        with open(os.path.join(folder, "snapshot.json")) as f:
            try:
                manifest = json.load(f)
            except ValueError:
                return name + " has a cut inventory"
        if manifest["entries"] != inventory(os.path.join(folder, "Library")):
            return name + " does not hold what its inventory lists"
    return None


def kills(root, env):
    """SIGKILL at seeded moments: a snapshot leaves the Library as it was and
    only whole snapshots under a final name; a restore leaves the old
    Library or the snapshot's, never a mix."""
    import random
    moments = random.Random(1262)
    data = env["VORN_DESKTOP_DATA_DIR"]
    backups = os.path.join(os.path.dirname(data), "VORN Backups")
    # The damaged copies made above are broken on purpose.
    shutil.rmtree(backups)
    for i in range(200):
        with open(os.path.join(data, "songs", "history", "bulk-%03d.bin" % i), "wb") as f:
            f.write(os.urandom(65536))
    status, out, _, took = run(["--snapshot-library"], env)
    target = os.path.basename(saved_path(out))
    with open(os.path.join(backups, target, "snapshot.json")) as f:
        wanted = json.load(f)["entries"]
    before = inventory(data)
    for _ in range(50):
        killed_at(["--snapshot-library"], env, moments.uniform(0, took * 1.2))
        check(inventory(data) == before, "a killed snapshot changed the Library")
        broken = snapshots_whole(backups)
        check(broken is None, "after a killed snapshot: %s" % broken)
    with open(os.path.join(data, "settings.json"), "w") as f:
        f.write('{"volume": 0.1}')
    old = inventory(data)
    for _ in range(50):
        killed_at(["--restore-library", target, "--keep-current"], env, moments.uniform(0, took * 3))
        now = inventory(data)
        check(now in (old, wanted), "a killed restore left a mix")
        if now == wanted:
            with open(os.path.join(data, "settings.json"), "w") as f:
                f.write('{"volume": 0.1}')
            old = inventory(data)
        broken = snapshots_whole(backups)
        check(broken is None, "after a killed restore: %s" % broken)


def main():
    root = tempfile.mkdtemp(prefix="vorn-backup-cli-")
    try:
        home = os.path.join(root, "home")
        os.makedirs(home)
        data = library(root)
        backups = os.path.join(root, "VORN Backups")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "VORN_DESKTOP_DATA_DIR": data}
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if key in os.environ:
                env[key] = os.environ[key]

        # A missing Library: nothing to save, nothing said.
        missing = dict(env, VORN_DESKTOP_DATA_DIR=os.path.join(root, "nothing"))
        status, out, err, _ = run(["--snapshot-library"], missing)
        check((status, out, err) == (0, "", ""), "a missing Library: %r" % ((status, out, err),))

        # A snapshot; further arguments change nothing.
        status, out, err, _ = run(["--snapshot-library", "--restore-library", "x"], env)
        check(status == 0 and err == "", "the snapshot: %r" % ((status, out, err),))
        first = saved_path(out)
        check(os.path.dirname(first) == backups, "the snapshot is not in VORN Backups: " + first)
        with open(os.path.join(first, "snapshot.json")) as f:
            manifest = json.load(f)
        check(manifest["entries"] == inventory(data), "the inventory is not the Library's")
        check(os.path.basename(first) == "Library-%d" % manifest["createdMs"], "the name is not its time")

        # The running app's lock keeps both commands away. The holder says
        # when it has the lock and keeps it until its input closes, so a slow
        # machine neither runs the commands too early nor outlasts the hold.
        holder = subprocess.Popen(["flock", "-n", os.path.join(data, "settings.lock"), "sh", "-c", "echo held; read _"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            ready, _, _ = select.select([holder.stdout], [], [], 120)
            held = holder.stdout.readline() if ready else ""
            check(held == "held\n", "the lock holder never took the lock: %r" % held)
            if held == "held\n":
                for args in (["--snapshot-library"], ["--restore-library", os.path.basename(first), "--keep-current"]):
                    status, out, err, _ = run(args, env)
                    check((status, err) == (1, FAILED + "Quit VORN before changing its Library.\n"),
                          "while VORN runs, %s: %r" % (args[0], (status, out, err)))
        finally:
            holder.stdin.close()
            try:
                holder.wait(timeout=60)
            except subprocess.TimeoutExpired:
                holder.kill()
                holder.wait()
            holder.stdout.close()

        refusals = [
            (["--restore-library", "Library-1"], "Quit VORN and supply a snapshot folder name followed by --keep-current."),
            (["--restore-library", "Library-1", "--keep-current", "more"],
             "Quit VORN and supply a snapshot folder name followed by --keep-current."),
            (["--restore-library", "--keep-current", "Library-1"],
             "Quit VORN and supply a snapshot folder name followed by --keep-current."),
            (["--restore-library", "Library-", "--keep-current"], "Specify the Library-\u2026 folder name from VORN Backups."),
            (["--restore-library", "Library-12a", "--keep-current"],
             "Specify the Library-\u2026 folder name from VORN Backups."),
            (["--restore-library", "library-12", "--keep-current"],
             "Specify the Library-\u2026 folder name from VORN Backups."),
            (["--restore-library", "Library-5", "--keep-current"], "No such file or directory (os error 2)"),
        ]
        os.makedirs(os.path.join(backups, "Library-0123", "Library"))
        with open(os.path.join(backups, "Library-0123", "snapshot.json"), "w") as f:
            json.dump({"schema": 2, "createdMs": 123, "reader": "0.9.21", "entries": {}}, f)
        refusals.append((["--restore-library", "Library-0123", "--keep-current"], "Invalid Library backup inventory."))
        os.makedirs(os.path.join(backups, "Library-7"))
        refusals.append((["--restore-library", "Library-7", "--keep-current"],
                         "No such file or directory (os error 2)"))
        os.makedirs(os.path.join(backups, "Library-8", "snapshot.json"))
        refusals.append((["--restore-library", "Library-8", "--keep-current"], "Expected a Library backup inventory."))
        os.makedirs(os.path.join(backups, "Library-9"))
        with open(os.path.join(backups, "Library-9", "snapshot.json"), "w") as f:
            f.write('{"schema": 2}')
        refusals.append((["--restore-library", "Library-9", "--keep-current"],
                         "This backup has no valid file inventory. Choose a verified Library backup."))
        with open(os.path.join(backups, "Library-10"), "w") as f:
            f.write("a file")
        refusals.append((["--restore-library", "Library-10", "--keep-current"], "Invalid Library backup."))
        before = inventory(data)
        for args, text in refusals:
            status, out, err, _ = run(args, env)
            check((status, out, err) == (1, "", FAILED + text + "\n"), "%s: %r" % (args, (status, out, err)))

        # A snapshot whose copy lost a file, or gained one, is never restored.
        for damage in ("lost", "gained"):
            broken = os.path.join(backups, "Library-%d" % (manifest["createdMs"] + 1 + len(damage)))
            shutil.copytree(first, broken)
            with open(os.path.join(broken, "snapshot.json")) as f:
                damaged = json.load(f)
            damaged["createdMs"] = int(os.path.basename(broken)[len("Library-"):])
            with open(os.path.join(broken, "snapshot.json"), "w") as f:
                json.dump(damaged, f)
            if damage == "lost":
                os.remove(os.path.join(broken, "Library", "settings.json"))
            else:
                with open(os.path.join(broken, "Library", "extra.txt"), "w") as f:
                    f.write("not in the inventory")
            status, out, err, _ = run(["--restore-library", os.path.basename(broken), "--keep-current"], env)
            check((status, err) == (1, FAILED + "A Library file is missing, changed or incomplete. The current "
                                    "Library is unchanged.\n"), "a copy that %s a file: %r" % (damage, (status, err)))
        check(inventory(data) == before, "a refused restore changed the Library")

        # A restore: the Library as it was is kept first, then the snapshot's
        # copy takes its place.
        with open(os.path.join(data, "settings.json"), "w") as f:
            f.write('{"volume": 0.9}')
        changed = inventory(data)
        status, out, err, _ = run(["--restore-library", os.path.basename(first), "--keep-current"], env)
        check(status == 0 and err == "", "the restore: %r" % ((status, out, err),))
        kept = saved_path(out)
        with open(os.path.join(kept, "snapshot.json")) as f:
            check(json.load(f)["entries"] == changed, "the new snapshot is not the Library as it was")
        check(differs_only_in_locks(data, os.path.join(first, "Library")),
              "the restored Library is not the snapshot's copy")
        check(not [n for n in os.listdir(root) if n.startswith(".restore")], "a restore folder stayed")

        # Both folders named: the data folder wins over the QA run's.
        both = dict(env, VORN_DESKTOP_QA_DIR=os.path.join(root, "qa"))
        status, out, _, _ = run(["--snapshot-library"], both)
        check(status == 0 and os.path.dirname(saved_path(out)) == backups, "with both folders named: %r" % out)

        # An empty data folder setting is unset: the default folder under HOME.
        default = os.path.join(home, ".local", "share", "VORN")
        os.makedirs(default)
        status, out, _, _ = run(["--snapshot-library"], dict(env, VORN_DESKTOP_DATA_DIR=""))
        check(status == 0 and os.path.dirname(saved_path(out)) == os.path.join(home, ".local", "share", "VORN Backups"),
              "an empty data folder setting: %r" % out)
        bare = {"PATH": env["PATH"]}
        status, out, err, _ = run(["--snapshot-library"], bare)
        check((status, err) == (1, FAILED + "Library location unavailable.\n"), "without HOME: %r" % ((status, err),))

        # A relaunch waits for the VORN it replaces to end; a pid that is no
        # number is no wait.
        shell = ('"$0" --snapshot-library >"$1" 2>&1 & sleep 1; exit 0')
        started = time.monotonic()
        out_file = os.path.join(root, "relaunch.out")
        waiting = dict(env)
        subprocess.run(["sh", "-c", 'VORN_REPLACING_PID=$$ exec sh -c \'' + shell + '\' "$0" "$1"', PROGRAM,
                        out_file], env=waiting, timeout=60)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and "Saved" not in open(out_file).read():
            time.sleep(0.05)
        check("Saved" in open(out_file).read(), "the relaunched snapshot never ran: " + open(out_file).read())
        check(time.monotonic() - started >= 1.0, "the relaunch did not wait for its parent")
        status, out, _, took = run(["--snapshot-library"], dict(env, VORN_REPLACING_PID="abc"))
        check(status == 0 and took < 1.0, "a pid that is no number waited %.2f s" % took)
        kills(root, env)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if failures:
        print("FAILED:\n" + "\n".join(failures))
        return 1
    print("backup command line passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
