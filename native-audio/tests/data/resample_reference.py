#!/usr/bin/python3
# Reference for the offline resampler: builds the Kaiser-windowed sinc table
# from its definition in double precision and resamples with numpy.
# Usage: resample_reference.py IN.f32 CHANNELS RATIO OUT.f64
import math
import sys

import numpy as np


def i0(x):
    x = np.asarray(x, dtype=np.float64)
    q = (x / 2.0) ** 2
    term = np.ones_like(x)
    total = np.ones_like(x)
    for k in range(1, 200):
        term = term * q / (k * k)
        total = total + term
        if np.all(term < 1e-17 * total):
            break
    return total


def main():
    data = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64)
    channels = int(sys.argv[2])
    ratio = float(sys.argv[3])
    frames = len(data) // channels
    x = data[: frames * channels].reshape(frames, channels)
    f = min(1.0, ratio) * 0.97
    h = math.ceil(32.0 / f)
    taps = 2 * h
    d = np.arange(1025)[:, None] / 1024.0 + h - 1 - np.arange(taps)[None, :]
    xs = np.clip(d / h, -1.0, 1.0)
    window = i0(9.0 * np.sqrt(1.0 - xs * xs)) / i0(9.0)
    arg = d * f
    with np.errstate(divide="ignore", invalid="ignore"):
        s = np.where(np.abs(arg) < 1e-12, f, f * np.sin(np.pi * arg) / (np.pi * arg))
    rows = window * s
    table = (rows / rows.sum(axis=1, keepdims=True)).astype(np.float32)
    out_frames = int(math.floor(frames * ratio + 0.5))
    padded = np.vstack([np.zeros((h, channels)), x, np.zeros((h + 1, channels))])
    out = np.zeros((out_frames, channels))
    for L in range(out_frames):
        p = L / ratio
        i = math.floor(p)
        u = (p - i) * 1024.0
        r = min(int(u), 1023)
        b = u - r
        # The blend is in 32-bit floats, as the resampler's is.
        kernel = (table[r] + (table[r + 1] - table[r]) * np.float32(b)).astype(np.float64)
        out[L] = kernel @ padded[i + 1 : i + 1 + taps]
    out.reshape(-1).tofile(sys.argv[4])


main()
