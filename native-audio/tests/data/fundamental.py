# The fundamental of a mono float32 recording: the lowest spectral peak within
# 20 dB of the strongest, taken as the strongest bin within 3 % of it (a
# decaying note smears sidebands beside its partials), refined by parabolic
# interpolation of the log magnitude. Prints the frequency in hertz.
import sys

import numpy as np

rate = float(sys.argv[2])
x = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64)
x = x * np.hanning(len(x))
n = 1 << int(np.ceil(np.log2(len(x)) + 2))
m = np.abs(np.fft.rfft(x, n))
db = 20 * np.log10(m + 1e-30)
low = max(int(40.0 * n / rate), 1)
top = db[low:].max()
peaks = [k for k in range(low, len(db) - 1) if db[k] >= top - 20 and db[k] >= db[k - 1] and db[k] > db[k + 1]]
first = peaks[0]
span = max(int(first * 0.03), 1)
k = first - span + int(np.argmax(db[first - span:first + span + 1]))
a, b, c = db[k - 1], db[k], db[k + 1]
p = 0.5 * (a - c) / (a - 2 * b + c)
print("%.6f" % ((k + p) * rate / n))
