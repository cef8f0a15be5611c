#!/usr/bin/python3
"""Reference for plain decimal text: each input line is a double's 64-bit
pattern in hex; each output line is Python's shortest repr of that double,
expanded without an exponent by the decimal module, whole numbers without
a fractional part."""
import struct
import sys
from decimal import Decimal


def plain(x: float) -> str:
    if x != x:
        return "NaN"
    if x in (float("inf"), float("-inf")):
        return "inf" if x > 0 else "-inf"
    return format(Decimal(repr(x)).normalize(), "f")


for line in sys.stdin:
    line = line.strip()
    if line:
        bits = int(line, 16)
        print(plain(struct.unpack("<d", struct.pack("<Q", bits))[0]))
