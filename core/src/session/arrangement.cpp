/*
 * Builds the options for a multitrack MIDI file from drawn loop notes and optional drum hits. It
 * checks the overall settings, makes one track for each part present, sorts the notes into those
 * tracks, and adds drums last. Beats become frames at 48,000 a second, and sounds are cut at the
 * arrangement's length. Invalid input refuses the whole arrangement.
 */
#include "core/src/session/arrangement.h"

#include <algorithm>
#include <cmath>

#include "core/src/instrument_catalog/instrument_catalog.h"

namespace vorn_core::session::arrangement {
namespace {

constexpr double frames_per_minute = 2880000;  // 48,000 frames a second
constexpr std::uint8_t drum_channel = 9;

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// The lower bound is 1 because a MIDI note-on with velocity 0 means note-off. 0.5 gives 64.
double velocity_byte(double v) { return std::clamp(std::round(v * 127), 1.0, 127.0); }

}  // namespace

std::uint8_t melodic_channel(std::size_t part) noexcept {
  // Steps over channel index 9, the percussion channel in General MIDI: part 8 stays 8, part 9
  // becomes 10.
  return static_cast<std::uint8_t>(part < drum_channel ? part : part + 1);
}

vorn_base::Result<MidiOptions> parts_and_drums_options(const std::vector<looper::DrawnNote>& notes,
                                                       const std::vector<std::optional<MidiPart>>& parts,
                                                       const std::optional<DrumPart>& drums, double bpm,
                                                       double length, std::string name) {
  const std::size_t P = parts.size();
  if (!std::isfinite(bpm) || bpm < 40 || bpm > 220 || P < 1 || P > max_parts || !std::isfinite(length) ||
      !(length > 0) || length > 4096) {
    return refuse("The arrangement has an invalid tempo, length or track count.");
  }
  // Frames per beat: 24,000 at 120 bpm.
  const double f = frames_per_minute / bpm;
  MidiOptions o;
  o.name = std::move(name);
  o.bpm = bpm;
  o.beats_per_bar = 4;
  o.rate = 48000;
  o.lead = 0;
  o.end = length * f;
  o.format = 1;
  o.ticks_per_quarter = 960;

  // Absent parts get no track, so part numbers and track positions can differ. With parts 0 and 2
  // present, part 2 maps to track 1 but keeps channel 2 and the id "loop-2".
  std::vector<std::optional<std::size_t>> track_of(P);
  for (std::size_t v = 0; v < P; ++v) {
    if (!parts[v]) continue;
    const MidiPart& part = *parts[v];
    const auto* record = instrument_catalog::by_id(part.instrument_id);
    if (!record) return refuse("Unknown track instrument: " + part.instrument_id);
    track_of[v] = o.tracks.size();
    MidiTrack& t = o.tracks.emplace_back();
    t.program = record->program;
    t.id = "loop-" + std::to_string(v);
    t.name = part.label.value_or("Track " + std::to_string(v + 1)) + " \xC2\xB7 " + part.display_name;
    t.instrument = part.display_name;
    t.channel = melodic_channel(v);
  }

  for (const looper::DrawnNote& n : notes) {
    // Skipped before validation, so a draft with bad values does not refuse the arrangement.
    if (n.active == false || n.draft == true || n.open == true) continue;
    const bool valid = n.track < P && std::isfinite(n.beat) && n.beat >= 0 && std::isfinite(n.duration) &&
                       n.duration > 0 && n.midi == std::trunc(n.midi) && n.midi >= 0 && n.midi <= 127 &&
                       std::isfinite(n.velocity) && n.velocity >= 0 && n.velocity <= 1;
    if (!valid) return refuse("The arrangement contains an invalid note.");
    const auto& k = track_of[n.track];
    // Valid notes of absent parts, or starting at or past the end, are dropped silently.
    if (!k || !(n.beat < length)) continue;
    // With length 16 at 120 bpm, a one-beat note at 15.5 runs from frame 372,000 to 384,000.
    o.tracks[*k].events.push_back(
        {TrackEvent::Note{n.beat * f, std::min(n.beat + n.duration, length) * f, n.midi, velocity_byte(n.velocity)}});
  }

  if (drums) {
    MidiTrack t;
    for (const DrumHit& h : drums->hits) {
      // Strength needs only to be finite; velocity_byte limits 1.3 to 127, whereas a note above 1
      // is refused.
      if (!std::isfinite(h.beat) || h.key >= 128 || !std::isfinite(h.strength)) {
        return refuse("The drums contain an invalid hit.");
      }
      if (!(h.beat >= 0 && h.beat < length)) continue;
      t.events.push_back({TrackEvent::Note{h.beat * f, std::min(h.beat + drum_hit_beats, length) * f,
                                           static_cast<double>(h.key), velocity_byte(h.strength)}});
    }
    // Without a hit inside the length, no drum track is added.
    if (!t.events.empty()) {
      t.id = "drums";
      t.name = "Drums \xC2\xB7 " + drums->kit_label;
      t.instrument = drums->kit_label;
      t.channel = drum_channel;
      o.tracks.push_back(std::move(t));
    }
  }
  return o;
}

}  // namespace vorn_core::session::arrangement
