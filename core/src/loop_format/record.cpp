/*
 * Keeps the loop record consistent when its parts are edited or handed over: loop ends follow
 * their spans, empty racks and all-blank name lists collapse to none, and track lists follow the
 * track count. `SongRacks::set` puts a rack on its strip, and `is_empty` tells whether the record
 * still holds anything worth keeping. `LoopData::stored` shortens the per-track lists, while
 * `clear_unused_tracks` keeps their length and resets the slots past the count. Both rely on
 * `tracks`; without it they leave the per-track slots alone.
 */
#include "core/src/loop_format/record.h"

#include <algorithm>

#include "core/src/loop_format/queries.h"

namespace vorn_core::loop_format {

void Layer::set_span(std::optional<Span> s) {
  span = s;
  // Moving the span can strand the old loop end, and clearing the span always drops it, so no
  // layer edited here has a loop end without a span.
  if (loop_end && !(span && valid_loop(*span, *loop_end))) loop_end.reset();
}

void Layer::set_span_and_loop(std::optional<Span> s, std::optional<double> end) {
  span = s;
  // The end is tested against the new span; one that fails `valid_loop` is dropped quietly while
  // the span still changes.
  loop_end = span && end && valid_loop(*span, *end) ? end : std::nullopt;
}

bool operator==(const RackUnit& x, const RackUnit& y) {
  if (x.kind != y.kind || x.id != y.id || x.on != y.on || x.values != y.values) return false;
  // Equal sizes make the one-way search below enough: {a} is contained in {a, b}, and only the
  // count tells them apart.
  if (x.options.size() != y.options.size()) return false;
  // As sets of pairs: every pair of one is in the other (names are unique).
  return std::all_of(x.options.begin(), x.options.end(), [&y](const auto& p) {
    return std::find(y.options.begin(), y.options.end(), p) != y.options.end();
  });
}

// `SongRacks::decode` accepts just the keys built here, so a changed spelling would make it drop
// the volume lanes of loops already saved.
std::string RackStrip::volume_key() const {
  switch (kind) {
    case Kind::Drums: return "drums";
    case Kind::Master: return "master";
    case Kind::Track: break;
  }
  return "track" + std::to_string(track);
}

void SongRacks::set(const RackStrip& strip, std::optional<Rack> rack, std::size_t track_count) {
  if (rack && rack->units.empty()) rack.reset();
  switch (strip.kind) {
    case RackStrip::Kind::Drums: drums = std::move(rack); return;
    case RackStrip::Kind::Master: master = std::move(rack); return;
    case RackStrip::Kind::Track: break;
  }
  // The list grows to the track count but never shrinks. With 2 slots and a count of 4 it becomes
  // 4 long; a strip for slot 5 is then ignored.
  if (tracks.size() < track_count) tracks.resize(track_count);
  if (strip.track < tracks.size()) tracks[strip.track] = std::move(rack);
}

bool SongRacks::is_empty() const noexcept {
  // A rack that is present but has no units counts as absent, whereas a volume key counts even
  // when its lane has no points.
  const auto has_units = [](const std::optional<Rack>& r) { return r && !r->units.empty(); };
  return volume.empty() && std::none_of(tracks.begin(), tracks.end(), has_units) && !has_units(drums) &&
         !has_units(master);
}

bool all_midi_vec(const std::vector<TrackKind>& kinds) noexcept {
  return std::all_of(kinds.begin(), kinds.end(), [](TrackKind k) { return k == TrackKind::Midi; });
}

LoopData LoopData::stored(LoopData loop) {
  if (loop.tracks) {
    // A count of 0 still keeps slot 0.
    const std::size_t m = static_cast<std::size_t>(std::max<std::uint64_t>(*loop.tracks, 1));
    const auto cut = [m](auto& list) {
      if (list.size() > m) list.resize(m);
    };
    cut(loop.muted);
    cut(loop.soloed);
    cut(loop.quantize);
    cut(loop.instruments);
    cut(loop.kinds);
    if (loop.sound) cut(loop.sound->tracks);
    if (loop.names) cut(*loop.names);
    if (loop.racks) cut(loop.racks->tracks);
  }
  // A list with no name left in it becomes none, so a loop without names has one form and compares
  // equal.
  if (loop.names && std::none_of(loop.names->begin(), loop.names->end(), [](const auto& n) { return n.has_value(); })) {
    loop.names.reset();
  }
  return loop;
}

void LoopData::clear_unused_tracks() {
  if (!tracks) return;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(*tracks, SIZE_MAX));
  for (std::size_t i = n; i < muted.size(); ++i) muted[i] = false;
  for (std::size_t i = n; i < soloed.size(); ++i) soloed[i] = false;
  for (std::size_t i = n; i < quantize.size(); ++i) quantize[i] = 0;
  for (std::size_t i = n; i < instruments.size(); ++i) instruments[i].reset();
  for (std::size_t i = n; i < kinds.size(); ++i) kinds[i] = TrackKind::Midi;
  if (names) {
    for (std::size_t i = n; i < names->size(); ++i) (*names)[i].reset();
    if (std::none_of(names->begin(), names->end(), [](const auto& x) { return x.has_value(); })) names.reset();
  }
  if (sound) {
    for (std::size_t i = n; i < sound->tracks.size(); ++i) sound->tracks[i] = TrackSound{};
    // Resetting slots may remove the last thing the sound held; a song environment or a lower slot
    // keeps it.
    if (sound->is_empty()) sound.reset();
  }
  if (racks) {
    for (std::size_t i = n; i < racks->tracks.size(); ++i) racks->tracks[i].reset();
    if (racks->is_empty()) racks.reset();
  }
}

}  // namespace vorn_core::loop_format
