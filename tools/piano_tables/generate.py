#!/usr/bin/env python3
"""Builds the vorn-grand resonator piano tables from a physical model of a
concert grand: the string scale (speaking length, core and overall diameter,
tension, wound bass strings), stiffness, the unisons, the hammer, the
soundboard, the action's knock, the dampers and the stereo image.

Standard library only. The output is deterministic: rerunning it must give
the committed file byte for byte.

    python3 tools/piano_tables/generate.py > instrument/data/vorn-grand.json
"""

import json
import math
import sys

STEEL_E = 2.0e11          # Young's modulus of music wire, Pa
STEEL_RHO = 7850.0        # density of steel, kg/m^3
COPPER_RHO = 8960.0       # density of the copper winding, kg/m^3
COPPER_E = 1.2e11         # Young's modulus of the winding, Pa
HAMMER_POSITION = 1.0 / 8.0  # striking point as a fraction of the speaking length
SOUND_SPEED = 343.0       # m/s, for the image's arrival times
EAR_SPACING = 0.9         # m between the two pickup points across the rim

FIRST, LAST = 21, 108
HELD_OUT = (27, 39, 51, 63, 75, 87, 99)
EXCLUDED = (108,)
FITTED = tuple(21 + 4 * i for i in range(22))
SINGLE_LAST = 28          # keys 21..28: one wound string each
BICHORD_LAST = 40         # keys 29..40: two wound strings; above, three plain
ARRIVAL_LAST = 47
LONGITUDINAL_LAST = 71    # keys 21..71
DAMPED_LAST = 89
REFERENCE_VELOCITY = 0.5625
# Voiced by measurement (instrument-lab's voicing tool): the longitudinal
# modes sit this far under the model's figures, the damper's buzz is this
# strong at A0 (more and its highs ring out over the note at the key-up),
# and the lowest key's fundamental is lifted this much. A brighter strike
# drives the longitudinal modes harder, so they sit deeper under it.
LONGITUDINAL_DROP_DB = 56.0
# The damper: the felt touches the strings this long after the key-up and
# adds this decay (nepers a second) to the lowest partial.
DAMPER_DELAY_S = 0.003
DAMPER_RATE = 20.0
# The top octave's pitch: keys above this one are tuned to be heard on a
# curve from the first to the second figure (cents sharp) at C8, as a tuner
# stretches a grand.
TOP_TUNED_FROM = 87
TOP_HEARD_CENTS = (9.0, 28.0)
BUZZ = 2.5
FUNDAMENTAL_DB = 10.0
# The strike's tone, voiced against a sampled concert grand's octave bands
# from 1 to 8 kHz in a note's first 300 ms: the felt's corner sits this far
# above the contact time's own frequency and falls this steeply past it;
# the bass strings, which speak through the soundboard more in their highs
# than their fundamentals, fall from the striking point's comb at this power
# of the partial number up to RADIATION_UNTIL of the keyboard (1 above it);
# the treble's fundamental stands up to TREBLE_DB over its upper partials,
# rising from TREBLE_FROM of the keyboard; and a harder strike brightens
# through the contact time by this share of the model's exponent, its level
# rising by VELOCITY_DB a unit of velocity on every partial.
FELT_SCALE = 0.084
FELT_ORDER = 3.5
BASS_POSITION_POWER = 0.7
RADIATION_UNTIL = 0.45
TREBLE_DB = 6.0
TREBLE_FROM = 0.3
CONTACT_SHARE = 0.7
VELOCITY_DB = 12.0
# dB on every level of a key, between these keys linearly: one note at
# velocity 0.8 plays at an even loudness up to C5 and falls 6 dB to C8, as
# the top of a grand thins out.
VOICED = [[21, 5.0], [27, 5.9], [33, 2.5], [39, 3.2], [45, -1.3], [51, -1.2], [57, -1.2], [60, -1.2], [66, -0.8],
          [72, -0.3], [78, 0.9], [84, 2.2], [90, 2.0], [96, 3.1], [102, 6.6], [108, 9.5]]


def r(x, digits):
    """A value rounded to `digits` significant digits, as a JSON number."""
    if x == 0:
        return 0.0
    places = digits - 1 - int(math.floor(math.log10(abs(x))))
    v = round(x, places)
    return float(v) if places > 0 else float(int(round(v)))


def wrap(phase):
    """A phase in -pi..pi."""
    return math.atan2(math.sin(phase), math.cos(phase))


def hash01(*values):
    """A fixed pseudo-random number in [0, 1) from integers (SplitMix64)."""
    h = 0x9E3779B97F4A7C15
    for v in values:
        h = (h ^ (v & 0xFFFFFFFFFFFFFFFF)) & 0xFFFFFFFFFFFFFFFF
        h = (h + 0x9E3779B97F4A7C15) & 0xFFFFFFFFFFFFFFFF
        h = ((h ^ (h >> 30)) * 0xBF58476D1CE4E5B9) & 0xFFFFFFFFFFFFFFFF
        h = ((h ^ (h >> 27)) * 0x94D049BB133111EB) & 0xFFFFFFFFFFFFFFFF
        h ^= h >> 31
    return (h >> 11) / float(1 << 53)


def clamp(x, lo, hi):
    return lo if x < lo else hi if x > hi else x


# --- the string scale -----------------------------------------------------

def equal_tempered(k):
    return 440.0 * 2.0 ** ((k - 69) / 12.0)


def railsback_cents(k):
    """The tuner's octave stretch (a Railsback curve)."""
    if k < 60:
        return -28.0 * ((60 - k) / 39.0) ** 2
    return 32.0 * ((k - 60) / 48.0) ** 2.2


def heard_cents(k, stretch):
    """Where the first partial sounds, in cents from equal temperament, for
    a string tuned `stretch` cents sharp: its stiffness lifts it further."""
    s = scale_at(k, stretch)
    return stretch + 1200.0 * math.log2(math.sqrt(1.0 + s["b"]))


def stretch_cents(k):
    """The stretch a key is tuned to. Up to TOP_TUNED_FROM it is the
    Railsback curve; above it the curve and the short stiff strings together
    would sound far sharper than a tuner leaves a grand's top octave, so the
    string is tuned to where its first partial is heard on a gentler curve,
    from TOP_HEARD_CENTS[0] at the next key to TOP_HEARD_CENTS[1] at C8."""
    if k <= TOP_TUNED_FROM:
        return railsback_cents(k)
    low, high = TOP_HEARD_CENTS
    target = low + (high - low) * ((k - TOP_TUNED_FROM - 1) / float(LAST - TOP_TUNED_FROM - 1)) ** 2.3
    stretch = railsback_cents(k)
    for _ in range(4):
        stretch += target - heard_cents(k, stretch)
    return stretch


def speaking_length(k):
    """Metres: 1.88 per octave in the treble, foreshortened in the bass."""
    free = 0.052 * 1.88 ** ((LAST - k) / 12.0)
    if k >= 48:
        return free
    at48 = 0.052 * 1.88 ** ((LAST - 48) / 12.0)
    return at48 + (2.01 - at48) * ((48 - k) / 27.0) ** 0.8


def wound(k):
    return k <= BICHORD_LAST


def strings_of(k):
    return 1 if k <= SINGLE_LAST else 2 if k <= BICHORD_LAST else 3


def scale(k):
    """Length, core diameter, overall diameter, tension and inharmonicity."""
    return scale_at(k, stretch_cents(k))


def scale_at(k, stretch):
    f0 = equal_tempered(k) * 2.0 ** (stretch / 1200.0)
    length = speaking_length(k)
    if wound(k):
        core = 1.05e-3 + 0.55e-3 * (BICHORD_LAST - k) / (BICHORD_LAST - FIRST)
        overall = core + 0.6e-3 + 4.4e-3 * ((BICHORD_LAST - k) / (BICHORD_LAST - FIRST)) ** 1.3
        # The winding adds mass (at a packing of 0.8) but no bending stiffness.
        wrap_area = math.pi * (overall ** 2 - core ** 2) / 4.0
        mu = STEEL_RHO * math.pi * core ** 2 / 4.0 + 0.8 * COPPER_RHO * wrap_area
    else:
        core = overall = 0.775e-3 + 0.35e-3 * (LAST - k) / (LAST - BICHORD_LAST - 1)
        mu = STEEL_RHO * math.pi * core ** 2 / 4.0
    tension = 4.0 * length ** 2 * f0 ** 2 * mu
    b = math.pi ** 3 * STEEL_E * core ** 4 / (64.0 * tension * length ** 2)
    return {"f0": f0, "length": length, "core": core, "overall": overall, "mu": mu,
            "tension": tension, "b": b}


def voiced_db(k):
    """The key's level, set by ear and meter so that the keyboard plays even:
    the whole key (strings, soundboard and knock) is raised or lowered."""
    for (k0, d0), (k1, d1) in zip(VOICED, VOICED[1:]):
        if k0 <= k <= k1:
            return d0 + (d1 - d0) * (k - k0) / float(k1 - k0)
    return VOICED[0][1] if k < VOICED[0][0] else VOICED[-1][1]


def register(k):
    return (k - FIRST) / float(LAST - FIRST)


# --- per key --------------------------------------------------------------

def partial_count(k, s):
    """Partials under the key's band limit, 3 to 96."""
    limit = 3300.0 * (14000.0 / 3300.0) ** (register(k) ** 0.7)
    n = 0
    while n < 96:
        m = n + 1
        if m * s["f0"] * math.sqrt(1.0 + s["b"] * m * m) > limit:
            break
        n = m
    return max(3, n)


def contact_time(k):
    """Seconds the hammer stays on the string: longer in the bass."""
    return 4.2e-3 * 2.0 ** (-(k - FIRST) / 30.0)


def hammer_level_db(k, s, n, hz):
    power = BASS_POSITION_POWER + (1.0 - BASS_POSITION_POWER) * clamp(register(k) / RADIATION_UNTIL, 0.0, 1.0)
    position = abs(math.sin(n * math.pi * HAMMER_POSITION)) / n ** power
    tau = contact_time(k)
    felt = 1.0 / (1.0 + (hz * tau * FELT_SCALE) ** FELT_ORDER)
    return 20.0 * math.log10(max(position * felt, 1e-6)) - 12.0


def fundamental_db(k, n):
    """The bass strings' lowest partials, lifted so that the note is heard
    at its own pitch and not an octave or a twelfth above it."""
    lift = FUNDAMENTAL_DB * (1.0 - register(k)) ** 2
    treble = TREBLE_DB * clamp((register(k) - TREBLE_FROM) / (0.72 - TREBLE_FROM), 0.0, 1.0)
    if n == 1:
        return lift + treble
    return lift / 2.0 + treble / 2.0 if n == 2 else treble / 4.0 if n == 3 else 0.0


def base_t60(k):
    """Prompt decay of the fundamental: long bass strings ring longest."""
    return 22.0 * 2.0 ** (-(k - FIRST) / 17.0) + 0.35


def unison_modes(k, s, n, hz):
    """Two-stage decay: the unison's strings start in phase and decay fast
    (prompt sound); the mode left after them decays slowly (aftersound)."""
    count = strings_of(k)
    radiation = 1.0 + (hz / 2200.0) ** 1.4
    prompt = base_t60(k) / radiation
    after = prompt * (2.6 + 1.2 * hash01(k, n, 7))
    detune = (0.04 + 0.9 * register(k) ** 1.5) * (1.0 + 0.15 * n ** 0.5)
    phase = wrap(2.0 * math.pi * hash01(k, n, 3))
    if count == 1:
        # One string: its vertical (fast) and horizontal (slow) polarisations.
        return [[r(0.0, 4), r(prompt, 4), 1.0, r(phase, 4)],
                [r(0.013 * n, 4), r(after, 4), r(0.32, 4), r(wrap(phase + 1.3), 4)]]
    if count == 2:
        return [[r(-detune / 2, 4), r(prompt, 4), 1.0, r(phase, 4)],
                [r(detune / 2, 4), r(after, 4), r(0.42, 4), r(wrap(phase + 0.7), 4)]]
    return [[r(-detune, 4), r(prompt, 4), 1.0, r(phase, 4)],
            [r(0.0, 4), r(after, 4), r(0.38, 4), r(wrap(phase + 0.5), 4)],
            [r(detune * 0.8, 4), r(prompt * 1.15, 4), r(0.81, 4), r(wrap(phase - 0.9), 4)]]


def partials_of(k, s):
    rows = []
    for n in range(1, partial_count(k, s) + 1):
        hz = n * s["f0"] * math.sqrt(1.0 + s["b"] * n * n)
        level = hammer_level_db(k, s, n, hz) + voiced_db(k) + fundamental_db(k, n)
        velocity = VELOCITY_DB + 1.65 * math.log2(n) + 3.0 * register(k)
        rows.append([r(hz, 7), r(level, 4), r(velocity, 4)] + unison_modes(k, s, n, hz))
    return rows


SOUNDBOARD = [45.0 * (i + 1) ** 1.22 * (1.0 + 0.03 * math.sin(i * 2.7)) for i in range(150)]


def body_count(k):
    if k <= 104:
        return int(round(12 + 56 * (k - FIRST) / (104 - FIRST)))
    return 68 - (k - 104) // 2


def body_of(k, s):
    """Soundboard modes near the bridge point the key drives."""
    count = body_count(k)
    centre = min(range(len(SOUNDBOARD)), key=lambda i: abs(SOUNDBOARD[i] - s["f0"]))
    start = max(0, min(centre - count // 4, len(SOUNDBOARD) - count))
    bridge = 0.15 + 0.7 * register(k)
    rows = []
    for i in range(start, start + count):
        hz = SOUNDBOARD[i]
        coupling = abs(math.sin((i + 1) * math.pi * bridge)) + 0.05
        level = -38.0 + voiced_db(k) + 20.0 * math.log10(coupling) - 6.0 * math.log2(1.0 + hz / 1000.0)
        t60 = 0.5 / (1.0 + hz / 900.0) + 0.03
        rows.append([r(hz, 6), r(level, 4), 0.0, [0.0, r(t60, 4), 1.0, r(wrap(i * 1.1), 4)]])
    return rows


def knock_counts(k):
    modes = 23 + (33 - 23) * (k - FIRST) / 45.0 if k <= 66 else 33 - (33 - 4) * (k - 66) / 42.0
    noise = 3 + (14 - 3) * (k - FIRST) / 75.0 if k <= 96 else 14 - (k - 96) / 6.0
    return int(round(modes)), int(round(noise))


def knock_of(k, s):
    """The action's knock: key, hammer shank and frame modes, and the
    hammer's contact noise."""
    n_modes, n_noise = knock_counts(k)
    modes = []
    for i in range(n_modes):
        hz = 48.0 * 1.23 ** i * (1.0 + 0.06 * (hash01(k, i, 11) - 0.5))
        level = -40.0 + voiced_db(k) - 0.8 * i - 6.0 * register(k) + 4.0 * hash01(k, i, 12)
        t60 = 0.6 / (1.0 + hz / 400.0) + 0.02
        polarity = -1.0 if hash01(k, i, 13) < 0.5 else 1.0
        modes.append([r(hz, 5), r(level, 4), r(t60, 4), polarity])
    noise = []
    for i in range(n_noise):
        hz = 1000.0 * 1.22 ** i
        level = -43.0 + voiced_db(k) - 1.5 * i - 3.0 * register(k)
        t60 = 0.28 / (1.0 + i * 0.25) + 0.01
        noise.append([r(hz, 5), r(level, 4), r(t60, 4)])
    return {"pulse_s": r(contact_time(k) * 0.6, 4), "pulse_exponent": r(0.8 + 0.6 * register(k), 4),
            "slope_db": r(-3.0 - 4.0 * register(k), 4), "modes": modes, "noise": noise}


def pan_for(k, hz, offset):
    """A source on the bridge, heard at two points across the rim: bass to
    the left, treble to the right, with the arrival times as phases."""
    x = 0.22 + 0.56 * register(k)
    left = 20.0 * math.log10(math.cos(x * math.pi / 2.0))
    right = 20.0 * math.log10(math.sin(x * math.pi / 2.0))
    lag = (x - 0.5) * EAR_SPACING / SOUND_SPEED
    return [r(clamp(left, -60.0, 12.0), 4), r(wrap(offset + 2.0 * math.pi * hz * lag), 4),
            r(clamp(right, -60.0, 12.0), 4), r(wrap(offset - 2.0 * math.pi * hz * lag), 4)]


def image_of(k, partials, body, knock):
    def entry(row, index, salt):
        modes = len(row) - 3
        if modes == 1 or index % 5 == 4:
            return [pan_for(k, row[0], 0.0)]
        return [pan_for(k, row[0], 0.4 * (m - 1) + 0.2 * hash01(k, index, salt)) for m in range(modes)]
    return {"partials": [entry(row, i, 21) for i, row in enumerate(partials)],
            "body": [entry(row, i, 22) for i, row in enumerate(body)],
            "knock_modes": [pan_for(k, m[0], 0.0) for m in knock["modes"]],
            "knock_noise": [pan_for(k, n[0], 0.0)[0:1] + pan_for(k, n[0], 0.0)[2:3] +
                            [r(0.6 + 0.3 * hash01(k, i, 23), 4)] for i, n in enumerate(knock["noise"])],
            "knock_lag_s": r(0.0004 + 0.0008 * register(k), 4)}


def longitudinal_of(k, s):
    """Longitudinal string modes: the core carries the stress, the winding
    adds its mass and about half its own stiffness."""
    core_area = math.pi * s["core"] ** 2 / 4.0
    wrap_area = math.pi * (s["overall"] ** 2 - s["core"] ** 2) / 4.0
    speed = math.sqrt((STEEL_E * core_area + 0.5 * COPPER_E * wrap_area) / s["mu"])
    first = speed / (2.0 * s["length"])
    modes = [[r(first, 7), r(25.0 - LONGITUDINAL_DROP_DB - 10.0 * register(k), 4), r(0.128 + 0.1 * register(k), 4)]]
    if wound(k):
        modes.append([r(first * 1.4512, 7), r(68.0 - LONGITUDINAL_DROP_DB - 12.0 * register(k), 4), r(0.128, 4)])
    return {"modes": modes, "spread_hz": r(20.0 + 30.0 * register(k), 5), "left_db": 0.0, "right_db": 0.0}


def damper_of(k, partials, body):
    if k > DAMPED_LAST:
        return {"damped": False, "delay_s": 0.0, "landing_s": 0.0, "partials": [], "body": [],
                "buzz": 0.0, "thump_db": -120.0, "thump_pulse_s": 0.0}
    # The felt takes a partial down by DAMPER_RATE nepers a second and more
    # for the higher ones: a staccato note falls 20 dB in the 200 ms after
    # its key-up, as a grand's dampers take it.
    return {"damped": True, "delay_s": DAMPER_DELAY_S, "landing_s": r(0.014 + 0.01 * (1.0 - register(k)), 4),
            "partials": [r(min(10000.0, DAMPER_RATE + row[0] * 0.012), 4) for row in partials],
            "body": [r(min(10000.0, 1.0 + row[0] * 0.002), 4) for row in body],
            "buzz": r(BUZZ * (1.0 - register(k)) ** 2, 4), "thump_db": r(-36.0 - 10.0 * register(k), 4),
            "thump_pulse_s": r(0.006 - 0.003 * register(k), 4)}


def strip_of(k, partials):
    """A felt strip's attenuation over felt depth (rows 0.25..1) and
    velocity (columns): deeper felt and higher partials lose more."""
    out = []
    for n, row in enumerate(partials, start=1):
        grid = []
        for depth in (0.25, 0.5, 0.75, 1.0):
            for velocity in (0.3125, 0.5625, 0.8125, 1.0):
                grid.append(r(-depth * (2.0 + 4.0 * math.log2(n + 1)) * (0.7 + 0.3 * velocity), 3))
        out.append(grid)
    return out


def key_of(k):
    s = scale(k)
    partials = partials_of(k, s)
    body = body_of(k, s)
    knock = knock_of(k, s)
    role = ("held-out" if k in HELD_OUT else "excluded" if k in EXCLUDED
            else "fitted" if k in FITTED else "law")
    key = {
        "midi": k,
        "role": role,
        "rise_s": r(0.002 + 0.009 * (1.0 - register(k)) ** 1.5, 4),
        "delay_s": r(min(0.05, 2.0 * s["length"] / math.sqrt(s["tension"] / s["mu"]) * 0.1), 4),
        "velocity_curve_db": 0.0,
        "decay_velocity_oct": r(-0.15 - 0.2 * register(k), 4),
        "excitation": [r(11.0 - 8.0 * register(k), 4), r(2.0 + 6.0 * register(k), 4),
                       r(1.0 + 0.8 * register(k), 4), r(contact_time(k), 4),
                       r(CONTACT_SHARE * (2.3 + 1.0 * register(k)), 4), r(3.0 + 5.0 * register(k), 4)],
        "voicing": [[r(-1.5 * math.log2(n + 1), 3), r(1.2 * math.log2(n + 1), 3)]
                    for n in range(1, len(partials) + 1)],
        "voicing_contact": [r(0.4 + 0.3 * register(k), 3), r(-0.3 - 0.2 * register(k), 3)],
        "strip": strip_of(k, partials),
        "strip_contact": [r(0.5 + 0.25 * i / 15.0 + register(k), 3) for i in range(16)],
        "partials": partials,
        "body": body,
        "knock": knock,
        "image": image_of(k, partials, body, knock),
        "damper": damper_of(k, partials, body),
    }
    if k <= ARRIVAL_LAST:
        key["arrival"] = {"f0": r(s["f0"], 6), "b": r(s["b"], 5), "board": 0.5}
    if k <= LONGITUDINAL_LAST:
        key["longitudinal"] = longitudinal_of(k, s)
    return key


def document():
    return {
        "format": "vorn.piano-tables/2",
        "name": "vorn-grand",
        "source": {
            "generator": "tools/piano_tables/generate.py",
            "data": "a physical model of a concert grand: speaking length 2.01 m at A0 to 5.2 cm at C8 "
                    "(1.88 per octave above C3), wound single strings on 21-28 and bichords on 29-40, plain "
                    "steel trichords above; tension from length, frequency and mass per length; "
                    "inharmonicity B = pi^3 E d^4 / (64 T L^2) with partials at k f0 sqrt(1 + B k^2); "
                    "Railsback stretch; two-stage unison decays; hammer contact 4.2 ms falling an octave "
                    "every 30 keys, struck at 1/8 of the length",
        },
        "reference_velocity": REFERENCE_VELOCITY,
        "keys": [key_of(k) for k in range(FIRST, LAST + 1)],
    }


def main():
    sys.stdout.write(json.dumps(document(), separators=(",", ":"), allow_nan=False))


if __name__ == "__main__":
    main()
