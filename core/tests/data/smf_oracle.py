"""Reads a Standard MIDI File with mido, the outside reader the writer and the
import are checked against, and prints one line per event:
"name TRACK TEXT" for track names, "tempo TRACK TICK MICROSECONDS", and
"TYPE TRACK TICK CHANNEL A B" for channel messages, ticks absolute. Note-ons
with velocity 0 are printed as note_off."""
import sys

import mido

f = mido.MidiFile(sys.argv[1], charset='utf-8')
print("format", f.type, f.ticks_per_beat, len(f.tracks))
for i, track in enumerate(f.tracks):
    tick = 0
    for m in track:
        tick += m.time
        if m.type == 'track_name':
            print("name", i, m.name)
        elif m.type == 'set_tempo':
            print("tempo", i, tick, m.tempo)
        elif m.type in ('note_on', 'note_off'):
            kind = 'note_off' if m.type == 'note_off' or m.velocity == 0 else 'note_on'
            print(kind, i, tick, m.channel, m.note, m.velocity if kind == 'note_on' else 0)
        elif m.type == 'control_change':
            print("control", i, tick, m.channel, m.control, m.value)
        elif m.type == 'program_change':
            print("program", i, tick, m.channel, m.program, 0)
        elif m.type == 'pitchwheel':
            print("bend", i, tick, m.channel, m.pitch + 8192, 0)
