"""Rooms of known truth for the room analysis tests, in numpy.

room <out>            noise-burst notes that decay on their own and stop
                      sharply, played in the room; writes
                      [tail correlation, n, left (n), right (n)]
convolve <in> <out>   a stereo recording [n, left, right] played in the room
schroeder <in> <out>  per band T30 (-5 to -35 dB) of an impulse response
                      [n, left, right] by backward integration, 7 values
"""
import sys

import numpy as np

RATE = 48000
CENTRES = [125.0, 250.0, 500.0, 1000.0, 2000.0, 4000.0, 8000.0]
RT60 = [1.6, 1.4, 1.2, 1.0, 0.8, 0.6, 0.4]
PREDELAY = 0.015
DRR_DB = 2.0
CORRELATION = 0.5
NOTES = [(0.5 + 3.0 * i, 0.6) for i in range(8)]
SECONDS = 24.5


def crossover(f, edge):
    with np.errstate(divide="ignore"):
        x = np.where(f > 0, np.log2(np.maximum(f, 1e-300) / edge) * 6.0, -10.0)
    return np.where(x <= -1, 0.0, np.where(x >= 1, 1.0, 0.5 + 0.5 * np.sin(x * np.pi / 2)))


def band_power(i, f, open_ends):
    c = CENTRES[i]
    lower = np.ones_like(f) if (open_ends and i == 0) else crossover(f, c / np.sqrt(2))
    upper = np.zeros_like(f) if (open_ends and i == 6) else crossover(f, c * np.sqrt(2))
    return lower * (1 - upper)


def band_tails(rng, n):
    f = np.fft.rfftfreq(n, 1 / RATE)
    spectrum = np.fft.rfft(rng.standard_normal(n))
    t = np.arange(n) / RATE - PREDELAY
    out = []
    for i in range(7):
        y = np.fft.irfft(spectrum * np.sqrt(band_power(i, f, True)), n)
        y = np.where(t < 0, 0.0, y * np.exp(-6.907755278982137 / RT60[i] * np.maximum(t, 0)) * np.minimum(np.maximum(t, 0) / 0.002, 1))
        share = band_power(i, f, True).sum() * 2 / n
        out.append(y * np.sqrt(share * 10 ** (-DRR_DB / 10) / (y**2).sum()))
    return out


def impulse():
    rng = np.random.default_rng(1234)
    n = int(2.2 * RATE)
    left = band_tails(rng, n)
    indep = band_tails(rng, n)
    right = [CORRELATION * l + np.sqrt(1 - CORRELATION**2) * r for l, r in zip(left, indep)]
    tl, tr = sum(left), sum(right)
    correlation = (tl * tr).sum() / np.sqrt((tl**2).sum() * (tr**2).sum())
    hl, hr = tl.copy(), tr.copy()
    hl[0] += 1.0
    hr[0] += 1.0
    return hl, hr, correlation


def play(x_left, x_right):
    hl, hr, correlation = impulse()
    n = len(x_left)
    size = 1 << int(np.ceil(np.log2(n + len(hl))))
    yl = np.fft.irfft(np.fft.rfft(x_left, size) * np.fft.rfft(hl, size), size)[:n]
    yr = np.fft.irfft(np.fft.rfft(x_right, size) * np.fft.rfft(hr, size), size)[:n]
    return yl, yr, correlation


def tone(t, rng, f0):
    phases = rng.uniform(0, 2 * np.pi, 45)
    return sum(np.sin(2 * np.pi * f0 * h * t + phases[h - 1]) for h in range(1, 46)) * 0.2


def notes():
    rng = np.random.default_rng(99)
    n = int(SECONDS * RATE)
    x = np.zeros(n)
    for i, (start, length) in enumerate(NOTES):
        f0 = 220.0
        a, m = int(start * RATE), int((length + 0.05) * RATE)
        t = np.arange(m) / RATE
        rise = np.where(t < 0.005, 0.5 - 0.5 * np.cos(np.pi * t / 0.005), 1.0)
        own = np.exp(-1.5 * t)
        damper = np.where(t < length, 1.0, np.exp(-(t - length) / 0.003))
        x[a : a + m] += 0.3 * tone(t, rng, f0) * rise * own * damper
    return x + 1e-5 * np.random.default_rng(7).standard_normal(n)


def schroeder(left, right):
    out = []
    pad = np.zeros(int(0.1 * RATE))
    left, right = np.concatenate([pad, left, pad]), np.concatenate([pad, right, pad])
    f = np.fft.rfftfreq(len(left), 1 / RATE)
    for i in range(7):
        w = np.sqrt(band_power(i, f, False))
        bl = np.fft.irfft(np.fft.rfft(left) * w, len(left))
        br = np.fft.irfft(np.fft.rfft(right) * w, len(left))
        e = (bl**2 + br**2) / 2
        s = np.cumsum(e[::-1])[::-1]
        level = 10 * np.log10(np.maximum(s / s[0], 1e-30))
        keep = (level <= -5) & (level > -35)
        first_below = np.argmax(level <= -35)
        keep[first_below:] = False
        t = np.arange(len(e)) / RATE
        slope = np.polyfit(t[keep], level[keep], 1)[0]
        out.append(-60 / slope)
    return np.array(out)


def read(path):
    return np.fromfile(path, dtype=np.float64)


def main(argv):
    if argv[1] == "room":
        x = notes()
        yl, yr, correlation = play(x, x)
        np.concatenate([[correlation, len(yl)], yl, yr]).tofile(argv[2])
    elif argv[1] == "convolve":
        data = read(argv[2])
        n = int(data[0])
        yl, yr, _ = play(data[1 : 1 + n], data[1 + n : 1 + 2 * n])
        np.concatenate([[len(yl)], yl, yr]).tofile(argv[3])
    elif argv[1] == "schroeder":
        data = read(argv[2])
        n = int(data[0])
        schroeder(data[1 : 1 + n], data[1 + n : 1 + 2 * n]).tofile(argv[3])


if __name__ == "__main__":
    main(sys.argv)
