#!/usr/bin/python3
"""Reference for the rack's value texts, knob labels and chain ids.

Each input line is one case, tab-separated, and gives one output line:
  text <display> <a> <b> <suffix> <value>   a value shown by a display
  words <key>                               a label made from a parameter key
  id <name>                                 a saved chain id made from a name
Numbers are 64-bit patterns in hex; keys and names are hex-encoded UTF-8.
The display texts use printf's '%.*f' and rounding halves away from zero."""
import math
import struct
import sys

MINUS = "\u2212"


def f64(text: str) -> float:
    return struct.unpack("<d", struct.pack("<Q", int(text, 16)))[0]


def not_finite(x: float):
    if x != x:
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    return None


def away(x: float) -> float:
    r = math.floor(x)
    diff = x - r
    if diff > 0.5 or (diff == 0.5 and x > 0):
        return r + 1.0
    return float(r)


def trim(decimals: int, x: float) -> str:
    word = not_finite(x)
    if word:
        return word
    out = "%.*f" % (decimals, x)
    if "." in out:
        out = out.rstrip("0").rstrip(".")
    return out


def text(display: str, a: float, b: float, suffix: str, x: float) -> str:
    word = not_finite(x)
    if word:
        return word
    if display == "hz":
        if x >= 1000:
            return trim(1, x / 1000) + " kHz"
        if x >= 100:
            return "%.0f Hz" % x
        return trim(2, x) + " Hz"
    if display == "seconds":
        return trim(1, x) + " s"
    if display == "ms":
        v = x * a
        word = not_finite(v)
        if word:
            return word
        return ("%.0f ms" % v) if v >= 10 else trim(1, v) + " ms"
    if display == "db":
        r = away(x * 10) / 10
        word = not_finite(r)
        if word:
            return word
        if r > 0:
            return "+%.1f" % r
        if r < 0:
            return MINUS + "%.1f" % -r
        return "0.0"
    if display == "ratio":
        return trim(1, x) + ":1"
    if display == "percent":
        p = (x - a) / (b - a) * 100  # the cases keep a and b apart
        word = not_finite(p)
        if word:
            return word
        p = away(p)
        if p == 0:
            p = 0.0
        return "%.0f" % p
    if display == "plain":
        return trim(2, x) if suffix == "" else trim(1, x) + " " + suffix
    raise ValueError(display)


def strip_units(name: str) -> str:
    while name.endswith("_db"):
        name = name[:-3]
    while name.endswith("_hz"):
        name = name[:-3]
    return name.replace("_", " ")


def words(key: str) -> str:
    if key.startswith("bands."):
        rest = key[6:]
        number, point, name = rest.partition(".")
        digits = number[1:] if number.startswith("+") else number
        label = strip_units(name)
        if digits and all("0" <= c <= "9" for c in digits) and int(digits) < 2**64:
            label = "band %d %s" % (int(digits) + 1, label)
    else:
        label = strip_units(key)
    return label[:1].upper() + label[1:]


def chain_id(name: str) -> str:
    out = ""
    for c in name.lower():
        if ("a" <= c <= "z") or ("0" <= c <= "9"):
            out += c
        elif out and not out.endswith("-"):
            out += "-"
    out = out.rstrip("-")
    if not out or not ("a" <= out[0] <= "z"):
        out = "chain-" + out
    return out.encode()[:64].decode("ascii").rstrip("-")


for line in sys.stdin:
    fields = line.rstrip("\n").split("\t")
    if fields[0] == "text":
        display, a, b, suffix, x = fields[1:]
        print(text(display, f64(a), f64(b), bytes.fromhex(suffix).decode(), f64(x)))
    elif fields[0] == "words":
        print(words(bytes.fromhex(fields[1]).decode()))
    elif fields[0] == "id":
        print(chain_id(bytes.fromhex(fields[1]).decode()))
