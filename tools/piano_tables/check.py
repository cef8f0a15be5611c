#!/usr/bin/env python3
"""Checks a vorn.piano-tables/2 document against the accepted ranges and
count rules of the engine's tables, and the vorn-grand document's coverage.

    python3 tools/piano_tables/check.py instrument/data/vorn-grand.json

Prints every problem found and exits 1 when there is one. Standard library
only.
"""

import json
import math
import sys


class Checker:
    def __init__(self):
        self.problems = []

    def fail(self, where, what):
        self.problems.append(f"{where}: {what}")

    def num(self, where, v, lo=-math.inf, hi=math.inf, lo_open=False):
        if isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v):
            self.fail(where, f"{v!r} is not a finite number")
            return False
        if v < lo or v > hi or (lo_open and v == lo):
            self.fail(where, f"{v} is outside {lo}..{hi}")
            return False
        return True

    def rows(self, where, rows, limit):
        if not isinstance(rows, list) or len(rows) > limit:
            self.fail(where, f"not a list of at most {limit} rows")
            return []
        for i, row in enumerate(rows):
            w = f"{where}[{i}]"
            if not isinstance(row, list) or not 4 <= len(row) <= 6:
                self.fail(w, "not 4 to 6 items")
                continue
            self.num(w + " hz", row[0], 0, lo_open=True)
            self.num(w + " level_db", row[1])
            self.num(w + " velocity_db", row[2])
            for j, mode in enumerate(row[3:]):
                m = f"{w} mode {j}"
                if not isinstance(mode, list) or len(mode) not in (3, 4):
                    self.fail(m, "not 3 or 4 numbers")
                    continue
                self.num(m + " detune", mode[0])
                self.num(m + " t60", mode[1], 0, lo_open=True)
                self.num(m + " gain", mode[2], 0)
                if len(mode) == 4:
                    self.num(m + " phase", mode[3], -8, 8)
        return rows

    def pans(self, where, entries, rows):
        if not entries:
            return
        if len(entries) != len(rows):
            self.fail(where, f"{len(entries)} entries for {len(rows)} rows")
            return
        for i, entry in enumerate(entries):
            modes = len(rows[i]) - 3
            if not isinstance(entry, list) or len(entry) not in (1, modes):
                self.fail(f"{where}[{i}]", f"{len(entry)} pans for {modes} modes")
                continue
            for pan in entry:
                self.pan(f"{where}[{i}]", pan)

    def pan(self, where, pan):
        if not isinstance(pan, list) or len(pan) != 4:
            self.fail(where, "a pan is not 4 numbers")
            return
        self.num(where + " left_db", pan[0], -60, 12)
        self.num(where + " left phase", pan[1], -8, 8)
        self.num(where + " right_db", pan[2], -60, 12)
        self.num(where + " right phase", pan[3], -8, 8)

    def flat(self, where, values, counts, limit):
        flat = []
        for v in values:
            flat.extend(v if isinstance(v, list) else [v])
        if len(flat) not in counts:
            self.fail(where, f"{len(flat)} values, not one of {sorted(counts)}")
        for v in flat:
            self.num(where, v, -limit, limit)

    def key(self, key):
        k = key.get("midi")
        w = f"key {k}"
        partials = self.rows(w + " partials", key.get("partials"), 96)
        body = self.rows(w + " body", key.get("body", []), 72)
        n = len(partials)
        x = key.get("excitation", [0] * 6)
        if len(x) not in (3, 6):
            self.fail(w, "excitation is not 3 or 6 numbers")
        else:
            x = list(x) + [0, 0, 0] if len(x) == 3 else x
            for name, v, lo, hi in zip(("slope_db", "bright_db", "bright_power", "contact_s", "contact_exponent",
                                        "rolloff"), x, (-120, -60, 0, 0, 0, 0), (120, 60, 4, 0.01, 4, 16)):
                self.num(f"{w} excitation {name}", v, lo, hi)
        if key.get("hammer"):
            self.flat(w + " hammer", key["hammer"], {16 * n}, 160)
        voicing = key.get("voicing", [])
        if voicing and len(voicing) != n:
            self.fail(w, "voicing rows differ from the partials")
        for row in voicing:
            self.flat(w + " voicing", row, {2}, 80)
        self.flat(w + " strip", key.get("strip", []), {0, 16 * n}, 160)
        self.flat(w + " strip_contact", key.get("strip_contact", []), {0, 16}, 8)
        self.flat(w + " voicing_contact", key.get("voicing_contact", []), {0, 2}, 4)
        self.num(w + " rise_s", key.get("rise_s"), 0, 0.5)
        self.num(w + " delay_s", key.get("delay_s", 0), 0, 0.05)
        self.num(w + " velocity_curve_db", key.get("velocity_curve_db"))
        self.num(w + " decay_velocity_oct", key.get("decay_velocity_oct", 0), -4, 4)

        knock = key.get("knock") or {"modes": [], "noise": []}
        modes, noise = knock.get("modes", []), knock.get("noise", [])
        if len(modes) > 64 or len(noise) > 32:
            self.fail(w, "too many knock modes or noise bands")
        if modes or noise:
            self.num(w + " knock pulse_s", knock.get("pulse_s"), 0, 0.02, lo_open=True)
            self.num(w + " knock pulse_exponent", knock.get("pulse_exponent"), 0, 2)
            self.num(w + " knock slope_db", knock.get("slope_db"), -120, 120)
        for i, e in enumerate(modes + noise):
            m = f"{w} knock entry {i}"
            if len(e) not in ((3, 4) if i < len(modes) else (3,)):
                self.fail(m, "wrong size")
                continue
            self.num(m + " hz", e[0], 0, lo_open=True)
            self.num(m + " level_db", e[1], hi=40)
            self.num(m + " t60_s", e[2], 0, 60, lo_open=True)
            if len(e) == 4 and e[3] not in (1, -1):
                self.fail(m, "polarity is not 1 or -1")

        image = key.get("image") or {}
        self.pans(w + " image partials", image.get("partials", []), partials)
        self.pans(w + " image body", image.get("body", []), body)
        if image.get("knock_modes") and len(image["knock_modes"]) != len(modes):
            self.fail(w, "image knock_modes differ from the knock modes")
        for pan in image.get("knock_modes", []):
            self.pan(w + " image knock_modes", pan)
        if image.get("knock_noise") and len(image["knock_noise"]) != len(noise):
            self.fail(w, "image knock_noise differs from the knock noise")
        for band in image.get("knock_noise", []):
            self.num(w + " image knock_noise left", band[0], -60, 12)
            self.num(w + " image knock_noise right", band[1], -60, 12)
            self.num(w + " image knock_noise correlation", band[2], 0, 1)
        self.num(w + " image knock_lag_s", image.get("knock_lag_s", 0), -0.005, 0.005)

        lon = key.get("longitudinal")
        if lon:
            if len(lon["modes"]) > 4:
                self.fail(w, "more than 4 longitudinal modes")
            for m in lon["modes"]:
                self.num(w + " longitudinal hz", m[0], 0, lo_open=True)
                self.num(w + " longitudinal level_db", m[1], -60, 80)
                self.num(w + " longitudinal t60_s", m[2], 0, 10, lo_open=True)
            if lon["modes"]:
                self.num(w + " longitudinal spread_hz", lon["spread_hz"], 0, 4000, lo_open=True)
                self.num(w + " longitudinal left_db", lon["left_db"], -60, 12)
                self.num(w + " longitudinal right_db", lon["right_db"], -60, 12)
        arrival = key.get("arrival")
        if arrival and arrival["f0"] != 0:
            self.num(w + " arrival f0", arrival["f0"], 4, 10000)
            self.num(w + " arrival b", arrival["b"], 0, 0.1)
            self.num(w + " arrival board", arrival["board"], 0, 1)
        d = key.get("damper")
        if d:
            rates = (d["partials"], d["body"])
            if d["damped"]:
                if len(rates[0]) != n or len(rates[1]) != len(body):
                    self.fail(w, "damper rates differ from the rows")
                self.num(w + " damper landing_s", d["landing_s"], 0, 0.1, lo_open=True)
            elif rates[0] or rates[1]:
                self.fail(w, "an undamped key has damper rates")
            for v in rates[0] + rates[1]:
                self.num(w + " damper rate", v, 0, 10000)
            self.num(w + " damper delay_s", d["delay_s"], 0, 0.1)
            self.num(w + " damper landing_s", d["landing_s"], 0, 0.1)
            self.num(w + " damper buzz", d["buzz"], 0, 100)
            self.num(w + " damper thump_db", d["thump_db"], -120, 40)
            self.num(w + " damper thump_pulse_s", d["thump_pulse_s"], 0, 0.02)

    def coverage(self, doc):
        keys = doc["keys"]
        midis = [k.get("midi") for k in keys]
        if midis != list(range(21, 109)):
            self.fail("keys", "not MIDI 21 to 108 in ascending order")
        if doc.get("reference_velocity") != 0.5625:
            self.fail("reference_velocity", "not 0.5625")
        members = ("role", "rise_s", "delay_s", "velocity_curve_db", "decay_velocity_oct", "excitation", "voicing",
                   "voicing_contact", "strip", "strip_contact", "partials", "body", "knock", "image", "damper")
        for k in keys:
            m = k.get("midi")
            for name in members:
                if name not in k:
                    self.fail(f"key {m}", f"no {name}")
            if "hammer" in k:
                self.fail(f"key {m}", "carries hammer")
            if k.get("velocity_curve_db") != 0:
                self.fail(f"key {m}", "velocity_curve_db is not 0")
            if len(k.get("excitation", [])) != 6:
                self.fail(f"key {m}", "excitation is not six values")
            if "velocity_law" in k.get("knock", {}):
                self.fail(f"key {m}", "knock carries velocity_law")
            if ("arrival" in k) != (m <= 47):
                self.fail(f"key {m}", "arrival coverage is not 21-47")
            lon = k.get("longitudinal")
            if lon is not None and (m > 72 or len(lon["modes"]) not in (1, 2)):
                self.fail(f"key {m}", "longitudinal outside 21-72 or not one or two modes")
            if k.get("damper", {}).get("damped") != (m <= 89):
                self.fail(f"key {m}", "damped coverage is not 21-89")
        if sum(1 for k in keys if "longitudinal" in k) != 51:
            self.fail("keys", "longitudinal modes are not on 51 keys")
        roles = {k["midi"]: k.get("role") for k in keys}
        held = [m for m, r in roles.items() if r == "held-out"]
        if held != [27, 39, 51, 63, 75, 87, 99]:
            self.fail("roles", f"held-out on {held}")
        if [m for m, r in roles.items() if r == "excluded"] != [108]:
            self.fail("roles", "excluded is not key 108 alone")
        if sum(1 for r in roles.values() if r == "fitted") != 22:
            self.fail("roles", "fitted is not on 22 keys")
        if sum(1 for r in roles.values() if r == "law") != 58:
            self.fail("roles", "law is not on 58 keys")
        for what, count, lo, hi in (
                ("partials", lambda k: len(k["partials"]), 3, 96),
                ("body rows", lambda k: len(k["body"]), 12, 68),
                ("knock modes", lambda k: len(k["knock"]["modes"]), 4, 33),
                ("knock noise bands", lambda k: len(k["knock"]["noise"]), 3, 14)):
            counts = [count(k) for k in keys]
            if min(counts) != lo or max(counts) != hi:
                self.fail("keys", f"{what} per key run {min(counts)}-{max(counts)}, not {lo}-{hi}")


def main(argv):
    if len(argv) != 2:
        print("usage: check.py tables.json", file=sys.stderr)
        return 2
    with open(argv[1], "rb") as f:
        doc = json.load(f)
    c = Checker()
    if doc.get("format") != "vorn.piano-tables/2":
        c.fail("format", "not vorn.piano-tables/2")
    c.num("reference_velocity", doc.get("reference_velocity"), 0, 1)
    seen = set()
    for key in doc.get("keys", []):
        m = key.get("midi")
        if not isinstance(m, int) or isinstance(m, bool) or not 0 <= m <= 127 or m in seen:
            c.fail(f"key {m}", "midi is not a new integer 0-127")
        seen.add(m)
        c.key(key)
    c.coverage(doc)
    for p in c.problems:
        print(p)
    return 1 if c.problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
