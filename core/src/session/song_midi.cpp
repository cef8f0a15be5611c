/*
 * Gathers what the MIDI export needs from a song: one part per track, the notes, the drum hits and
 * the length in beats. All of it goes to parts_and_drums_options, which returns the options or the
 * refusal. The drums are worked out before the length, since in song mode their last hits can push
 * the end past the melodic one. file_stem stands apart and turns a song name into a file name.
 */
#include "core/src/session/song_midi.h"

#include <algorithm>
#include <cmath>
#include <compare>

#include "base/src/unicode.h"
#include "core/src/instrument_catalog/instrument_catalog.h"
#include "core/src/loop_format/queries.h"

namespace vorn_core::session::song_midi {
namespace unicode = vorn_base::unicode;
using arrangement::DrumHit;
using arrangement::DrumPart;
using arrangement::MidiPart;

namespace {

constexpr double bar = 4;
constexpr std::size_t stem_chars = 120;

// The smaller of the two; `a` alone when `b` is not a number.
double within(double a, double b) { return std::isnan(b) ? a : std::min(a, b); }

}  // namespace

DrumPart drum_part(double span, const drum_machine::DrumMachine& machine, std::string kit_name) {
  drum_machine::Playback context;
  context.cycle = drum_machine::Playback::Cycle{0, span};
  context.bar = bar;
  // Asks for 1.5 beats beyond both ends, so hits placed just outside the span are found too and
  // folded in below: with a span of 16, -0.25 becomes 15.75 and 16.5 becomes 0.5.
  const std::vector<drum_machine::Hit> hits = machine.hits_between(context, -1.5, span + 1.5);
  // Keeps the divisor above zero, since fmod by 0 gives NaN.
  const double modulus = std::max(span, 0.000000001);
  DrumPart part;
  part.kit_label = std::move(kit_name);
  part.hits.reserve(hits.size());
  for (const drum_machine::Hit& h : hits) {
    double t = std::fmod(h.at, modulus);
    if (t < 0) t += modulus;
    part.hits.push_back(DrumHit{t, h.note, h.velocity});
  }
  std::stable_sort(part.hits.begin(), part.hits.end(), [](const DrumHit& a, const DrumHit& b) {
    // strong_order ranks all doubles, NaN included, so the sort always has a valid ordering.
    const auto c = std::strong_order(a.beat, b.beat);
    if (c != 0) return c < 0;
    return a.key < b.key;
  });
  return part;
}

vorn_base::Result<MidiOptions> song_midi_options(const looper::Publication& publication,
                                                 const looper::Document* document,
                                                 const std::vector<TrackMidi>& tracks, const KitName& kit_name,
                                                 double bpm, std::string name) {
  std::size_t n = tracks.size();
  if (publication.tracks_in_use) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *publication.tracks_in_use));

  std::vector<std::optional<MidiPart>> parts(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A skipped track leaves its slot empty instead of closing the gap, so slot i still belongs to
    // song track i. Tracks beyond the end of kinds are kept.
    if (document && i < document->kinds.size() && document->kinds[i] != loop_format::TrackKind::Midi) continue;
    const TrackMidi& t = tracks[i];
    MidiPart p;
    if (t.display_name) {
      p.display_name = *t.display_name;
    } else if (const auto* record = instrument_catalog::by_id(t.instrument_id)) {
      p.display_name = std::string(record->name);
    } else {
      p.display_name = t.instrument_id;
    }
    p.instrument_id = t.instrument_id;
    if (i < publication.tracks.size() && publication.tracks[i].name) p.label = publication.tracks[i].name;
    parts[i] = std::move(p);
  }

  const double B = publication.beats;
  if (!document) return arrangement::parts_and_drums_options({}, parts, std::nullopt, bpm, B, std::move(name));

  std::vector<looper::DrawnNote> notes;
  for (const loop_format::TrackNote& tn : loop_format::song_notes(document->layers)) {
    looper::DrawnNote d;
    d.id = tn.note.id;
    d.beat = tn.note.beat;
    d.duration = tn.note.duration;
    d.midi = tn.note.midi;
    d.velocity = tn.note.velocity;
    d.track = tn.track;
    notes.push_back(d);
  }

  std::optional<DrumPart> drums;
  const drum_machine::DrumMachine* machine = document->drums.get();
  const bool song_mode = machine && machine->mode == drum_machine::Mode::Song;
  if (machine) {
    // In song mode the drums run to the end of the song; otherwise they stop at the pattern's end
    // if that comes first.
    const double span = song_mode ? B : within(document->pattern_end(bar), B);
    drums = drum_part(span, *machine, kit_name(machine->kit));
  }

  const double m = within(document->midi_end(bar), B);
  double end = m > 0 ? m : B;
  // Drum hits after the melodic end stretch the export to the end of their bar: with m = 8 and a
  // last hit at 13.5, floor(13.5 / 4) + 1 = 4 bars, so 16 beats, cut to B if that is less. A hit
  // exactly on m changes nothing.
  if (song_mode && !drums->hits.empty()) {
    std::optional<double> h;
    for (const DrumHit& hit : drums->hits) {
      if (m <= hit.beat && hit.beat < B && (!h || hit.beat > *h)) h = hit.beat;
    }
    if (h && *h > m) end = within((std::floor(*h / bar) + 1) * bar, B);
  }
  return arrangement::parts_and_drums_options(notes, parts, drums, bpm, end, std::move(name));
}

// Separators and control characters become spaces, so "a/b:c" gives "a b c"; a name with nothing
// left becomes "Song".
std::string file_stem(std::string_view name) {
  const std::string text = unicode::lossy_text(name);
  std::string replaced;
  replaced.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = unicode::next_scalar(text, pos);
    if (!c) break;
    const bool control = *c <= 0x1F || (*c >= 0x7F && *c <= 0x9F);
    if (control || *c == '/' || *c == ':' || *c == '\\') {
      replaced.push_back(' ');
    } else {
      unicode::append_utf8(replaced, *c);
    }
  }
  // Dots and spaces go from the front together: " . .." leaves nothing.
  std::string_view s = unicode::trim(replaced);
  while (!s.empty() && s.front() == '.') s = unicode::trim(s.substr(1));
  if (s.empty()) return "Song";
  // cut moves forward by whole characters, so the limit of 120 counts characters, not bytes, and
  // does not split a UTF-8 sequence.
  std::size_t cut = 0;
  for (std::size_t chars = 0; cut < s.size() && chars < stem_chars; ++chars) {
    if (!unicode::next_scalar(s, cut)) break;
  }
  return std::string(s.substr(0, cut));
}

}  // namespace vorn_core::session::song_midi
