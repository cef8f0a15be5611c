#!/usr/bin/python3
"""H.264 fixture frames for film tests and benchmarks.

Encodes ffmpeg's testsrc2 pattern with libx264 (no B-frames, a key frame
every GOP frames) as an Annex B stream, cuts it into pictures and writes
into OUT:
  frames.bin  per picture: key byte (1 or 0), 32-bit big-endian size, then
              the picture's NAL units, each after a 32-bit big-endian length
  avcC.bin    the AVC decoder configuration record of its SPS and PPS

usage: h264_frames.py OUT [--size 1280x720] [--rate 30] [--seconds 2] [--gop 30]
"""
import argparse
import os
import struct
import subprocess


def nal_units(stream):
    """The NAL units of an Annex B stream, start codes and trailing zeros cut."""
    starts = []
    i = 0
    while True:
        i = stream.find(b"\x00\x00\x01", i)
        if i < 0:
            break
        starts.append(i + 3)
        i += 3
    units = []
    for k, start in enumerate(starts):
        end = starts[k + 1] - 3 if k + 1 < len(starts) else len(stream)
        unit = stream[start:end].rstrip(b"\x00")
        if unit:
            units.append(unit)
    return units


class Bits:
    """An RBSP read bit by bit (emulation prevention bytes removed)."""

    def __init__(self, unit):
        self.data = unit.replace(b"\x00\x00\x03", b"\x00\x00")
        self.at = 0

    def bit(self):
        b = (self.data[self.at // 8] >> (7 - self.at % 8)) & 1
        self.at += 1
        return b

    def ue(self):
        zeros = 0
        while self.bit() == 0:
            zeros += 1
        value = 1
        for _ in range(zeros):
            value = value << 1 | self.bit()
        return value - 1


def avcc(sps, pps):
    record = bytes([1, sps[1], sps[2], sps[3], 0xFF, 0xE1]) + struct.pack(">H", len(sps)) + sps
    record += bytes([1]) + struct.pack(">H", len(pps)) + pps
    if sps[1] in (100, 110, 122, 144):
        bits = Bits(sps[4:])
        bits.ue()  # seq_parameter_set_id
        chroma = bits.ue()
        luma_depth = bits.ue() if chroma != 3 else (bits.bit(), bits.ue())[1]
        chroma_depth = bits.ue()
        record += bytes([0xFC | chroma, 0xF8 | luma_depth, 0xF8 | chroma_depth, 0])
    return record


def pictures(units):
    """Groups the units into pictures: a slice starting at macroblock 0
    begins one, and the SEI or delimiter units before it belong to it."""
    out = []
    current = []
    has_slice = False
    for unit in units:
        kind = unit[0] & 0x1F
        if kind in (7, 8):
            continue
        starts_picture = (kind in (1, 5) and unit[1] & 0x80) or kind in (6, 9)
        if starts_picture and has_slice:
            out.append(current)
            current, has_slice = [], False
        current.append(unit)
        has_slice = has_slice or kind in (1, 5)
    if has_slice:
        out.append(current)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--size", default="1280x720")
    parser.add_argument("--rate", type=int, default=30)
    parser.add_argument("--seconds", type=float, default=2)
    parser.add_argument("--gop", type=int, default=30)
    args = parser.parse_args()
    stream = subprocess.run(
        ["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"testsrc2=size={args.size}:rate={args.rate}",
         "-t", str(args.seconds), "-c:v", "libx264", "-bf", "0", "-g", str(args.gop), "-f", "h264", "-"],
        check=True, stdout=subprocess.PIPE).stdout
    units = nal_units(stream)
    sps = next(u for u in units if u[0] & 0x1F == 7)
    pps = next(u for u in units if u[0] & 0x1F == 8)
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "frames.bin"), "wb") as frames:
        for picture in pictures(units):
            sample = b"".join(struct.pack(">I", len(u)) + u for u in picture)
            key = any(u[0] & 0x1F == 5 for u in picture)
            frames.write(bytes([1 if key else 0]) + struct.pack(">I", len(sample)) + sample)
    with open(os.path.join(args.out, "avcC.bin"), "wb") as record:
        record.write(avcc(sps, pps))


if __name__ == "__main__":
    main()
