"""Reads a 24-bit stereo export and reports what the audio export tests check:
its frame count, the pitch of the take between two beats, and where each
drum hit's onset lies against its beat.

usage: wav_check.py FILE BPM TAKE_FROM TAKE_TO ONSET_BEATS
"""
import sys
import wave

import numpy as np


def read(path):
    with wave.open(path, "rb") as w:
        rate, n, width, channels = w.getframerate(), w.getnframes(), w.getsampwidth(), w.getnchannels()
        raw = w.readframes(n)
    assert width == 3 and channels == 2, (width, channels)
    b = np.frombuffer(raw, dtype=np.uint8).reshape(-1, 3).astype(np.int32)
    v = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
    v = np.where(v >= 1 << 23, v - (1 << 24), v) / 8388607.0
    return rate, v.reshape(-1, 2).mean(axis=1)


def pitch(x, rate):
    w = x * np.hanning(len(x))
    spectrum = np.abs(np.fft.rfft(w, 1 << 20))
    lo, hi = int(300 * (1 << 20) / rate), int(600 * (1 << 20) / rate)
    k = lo + int(np.argmax(spectrum[lo:hi]))
    a, b, c = np.log(spectrum[k - 1 : k + 2])
    offset = 0.5 * (a - c) / (a - 2 * b + c)
    return (k + offset) * rate / (1 << 20)


def onset(x, rate, at):
    # The first half-millisecond whose energy reaches a fifth of the loudest
    # one near the beat.
    hop = max(1, rate // 2000)
    start = max(0, int((at - 0.015) * rate))
    window = x[start : int((at + 0.015) * rate)]
    energy = np.array([np.sum(window[i : i + hop] ** 2) for i in range(0, len(window) - hop, hop)])
    first = int(np.argmax(energy >= 0.2 * energy.max()))
    return (start + first * hop) / rate


def main():
    path, bpm, take_from, take_to = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
    beats = [float(b) for b in sys.argv[5].split(",")]
    rate, x = read(path)
    print("frames", len(x))
    seconds = 60.0 / bpm
    a, b = int((take_from * seconds + 0.1) * rate), int((take_to * seconds - 0.1) * rate)
    print("pitch %.4f" % pitch(x[a:b], rate))
    for beat in beats:
        print("onset %g %.3f" % (beat, (onset(x, rate, beat * seconds) - beat * seconds) * 1000))


main()
