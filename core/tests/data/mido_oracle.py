"""Parses MIDI packets with mido, the peer the packet parser is checked
against. Reads one packet per line (bytes as decimal numbers) and prints, per
line, the channel messages as "status data1 data2" joined by ";"."""
import sys

import mido

for line in sys.stdin:
    parser = mido.Parser()
    parser.feed([int(b) for b in line.split()])
    out = []
    for message in parser:
        if message.type in ("sysex", "songpos", "song_select", "quarter_frame", "tune_request"):
            continue
        data = message.bytes()
        data += [0] * (3 - len(data))
        out.append(" ".join(str(b) for b in data))
    print(";".join(out))
