#!/usr/bin/python3
"""numpy oracles and test audio for the capture analysis tests.

Every file is raw little-endian float64. Commands:
  fft IN OUT             IN: n re then n im; OUT: fft re, im, then ifft re, im
  power IN N OUT         IN: window then frame (equal halves); OUT: |fft(w*x, N)|^2, bins 0..N/2
  biquad KIND HZ RATE Q FREQS OUT   cookbook magnitude in dB at each frequency of FREQS
  noise KIND SECONDS SEED OUT       48 kHz test audio: white, pink, brown, hum, clicks3, clicks2
  band_power IN OUT       power of IN between 23.4375 Hz and 20 kHz (one value)
  triad OUT               C4-E4-G4 of decaying harmonics, 1.5 s at 48 kHz, C loudest, then E, then G
"""
import sys

import numpy as np

RATE = 48000


def read(path):
    return np.fromfile(path, dtype="<f8")


def write(path, values):
    np.asarray(values, dtype="<f8").tofile(path)


def cookbook(kind, hz, rate, q, freqs):
    w = 2 * np.pi * hz / rate
    alpha = np.sin(w) / (2 * q)
    c = np.cos(w)
    if kind == "high":
        b = [(1 + c) / 2, -(1 + c), (1 + c) / 2]
    else:
        b = [(1 - c) / 2, 1 - c, (1 - c) / 2]
    a = [1 + alpha, -2 * c, 1 - alpha]
    z = np.exp(-1j * 2 * np.pi * np.asarray(freqs) / rate)
    h = (b[0] + b[1] * z + b[2] * z * z) / (a[0] + a[1] * z + a[2] * z * z)
    return 20 * np.log10(np.abs(h))


def coloured(kind, n, rng):
    white = rng.standard_normal(n)
    if kind == "white":
        return white
    spectrum = np.fft.rfft(white)
    f = np.fft.rfftfreq(n, 1 / RATE)
    f[0] = f[1]
    exponent = 0.5 if kind == "pink" else 1.0  # power falls 3 or 6 dB per octave
    spectrum /= f ** exponent
    out = np.fft.irfft(spectrum, n)
    return out / np.sqrt(np.mean(out ** 2))


def noise(kind, seconds, seed):
    rng = np.random.default_rng(seed)
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    if kind in ("white", "pink", "brown"):
        return 0.01 * coloured(kind, n, rng)
    x = 0.001 * rng.standard_normal(n)
    if kind == "hum":
        for h, amp in ((1, 0.01), (2, 0.004), (3, 0.003), (5, 0.002)):
            x += amp * np.sin(2 * np.pi * 50 * h * t)
        return x
    if kind.startswith("clicks"):
        count = int(kind[len("clicks"):])
        for k in range(count):
            at = int((1.5 + 3.0 * k) * RATE)
            x[at] += 0.5
        return x
    raise SystemExit("unknown noise " + kind)


def triad():
    n = int(1.5 * RATE)
    t = np.arange(n) / RATE
    x = np.zeros(n)
    for f0, amp in ((261.6255653, 0.3), (329.6275569, 0.25), (391.9954360, 0.2)):
        for h in range(1, 9):
            x += amp / h * np.sin(2 * np.pi * f0 * h * t) * np.exp(-t * (0.5 + 0.3 * h))
    return x


def main(argv):
    cmd = argv[1]
    if cmd == "fft":
        data = read(argv[2])
        n = data.size // 2
        z = data[:n] + 1j * data[n:]
        f, i = np.fft.fft(z), np.fft.ifft(z)
        write(argv[3], np.concatenate([f.real, f.imag, i.real, i.imag]))
    elif cmd == "power":
        data = read(argv[2])
        n = int(argv[3])
        half = data.size // 2
        x = (data[:half] * data[half:])[:n]
        write(argv[4], np.abs(np.fft.fft(x, n)[: n // 2 + 1]) ** 2)
    elif cmd == "biquad":
        write(argv[7], cookbook(argv[2], float(argv[3]), float(argv[4]), float(argv[5]), read(argv[6])))
    elif cmd == "noise":
        write(argv[5], noise(argv[2], float(argv[3]), int(argv[4])))
    elif cmd == "band_power":
        x = read(argv[2])
        spectrum = np.abs(np.fft.rfft(x)) ** 2 / x.size ** 2
        spectrum[1:] *= 2
        f = np.fft.rfftfreq(x.size, 1 / RATE)
        keep = (f >= 23.4375) & (f <= 20000)
        write(argv[3], [spectrum[keep].sum()])
    elif cmd == "triad":
        write(argv[2], triad())
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
