/*
 * Remembers recently played notes and turns them into a phrase that can be shown, previewed,
 * exported or placed on a track. Memory::event pairs note-ons with note-offs and stores finished
 * strikes in a ring; freeze copies them out in start order, together with the notes still held.
 * Phrase::select cuts that list to a range and shifts it to begin at zero. The remaining functions
 * only read the phrase, except `destination`, which picks a track for it.
 */
#include "core/src/recall/memory.h"

#include <algorithm>
#include <cmath>
#include <compare>

namespace vorn_core::recall {
namespace {

// A total order even over NaN, which plain `<` is not; the sort needs a consistent order.
bool earlier(double a, double b) noexcept { return std::strong_order(a, b) < 0; }

// Not symmetric for NaN: a NaN `b` is ignored, a NaN `a` is returned. Keep the trusted value
// first.
double larger(double a, double b) noexcept { return b > a ? b : a; }

}  // namespace

// The ring is allocated once here, so `event` never allocates.
Memory::Memory() : ring_(new Strike[max_strikes]) {}

void Memory::event(bool on, std::uint8_t pitch, bool beat_present, double velocity, double time,
                   double beat) noexcept {
  if (!std::isfinite(velocity) || pitch >= 128 || !std::isfinite(time)) return;
  // Runs for note-on as well: striking a held pitch again ends the earlier note at the new one's
  // time. A note-off for a pitch that is not held changes nothing.
  if (holding_[pitch]) {
    holding_[pitch] = false;
    Strike s = held_[pitch];
    const double shortest = s.start + min_length;
    s.end = std::isnan(shortest) ? time : larger(shortest, time);
    // Drops the oldest entries until a slot is free and the head ended less than memory_span
    // before this strike's end. The push below relies on that free slot.
    while (count_ > max_strikes - 1 || (count_ > 0 && ring_[head_].end <= s.end - memory_span)) {
      head_ = (head_ + 1) % max_strikes;
      --count_;
    }
    ring_[(head_ + count_) % max_strikes] = s;
    ++count_;
  }
  if (on) {
    holding_[pitch] = true;
    // The end is a placeholder until the note closes, and a beat of -1 means none was given.
    held_[pitch] = Strike{time, time, beat_present ? beat : -1, static_cast<float>(std::clamp(velocity, 0.0, 1.0)), pitch};
  }
}

std::vector<Strike> Memory::freeze(double now) const {
  std::vector<Strike> out;
  // Room for one held note per pitch on top of the finished ones.
  out.reserve(count_ + 128);
  for (std::size_t i = 0; i < count_; ++i) out.push_back(ring_[(head_ + i) % max_strikes]);
  for (std::size_t p = 0; p < 128; ++p) {
    if (!holding_[p]) continue;
    Strike s = held_[p];
    // A held note is ended at `now` in the copy only; the memory goes on holding it.
    s.end = larger(s.start + min_length, now);
    out.push_back(s);
  }
  // The ring is in order of release, so a long note can stand after shorter ones that began later.
  std::stable_sort(out.begin(), out.end(), [](const Strike& a, const Strike& b) { return earlier(a.start, b.start); });
  // Held notes can push the total over the limit; those with the earliest starts go.
  if (out.size() > max_strikes) out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out.size() - max_strikes));
  return out;
}

// Forgets the held notes without recording them; finished strikes stay.
void Memory::release() noexcept { holding_.fill(false); }

void Memory::clear() noexcept {
  holding_.fill(false);
  head_ = 0;
  count_ = 0;
}

// Expects strikes in start order, as `freeze` gives them. The range counts back from the latest
// end, not from the present: with a latest end of 100 and a range of 30 s the cut is 70, and a
// strike from 68 to 72 is kept as 0 to 2.
std::shared_ptr<const Phrase> Phrase::select(const std::vector<Strike>& strikes, RecallRange range) {
  if (strikes.empty()) return nullptr;
  double latest = -INFINITY;
  for (const Strike& s : strikes) {
    if (!std::isnan(s.end)) latest = larger(latest, s.end);
  }
  const double cut = latest - seconds_of(range);
  auto phrase = std::make_shared<Phrase>();
  for (const Strike& s : strikes) {
    if (s.end > cut) phrase->notes.push_back(s);
  }
  if (phrase->notes.empty()) return nullptr;
  const Strike& first = phrase->notes.front();
  const double origin = std::isnan(cut) ? first.start : larger(first.start, cut);
  // The first note's beat holds only if the cut did not shorten that note. Both this and `origin`
  // must be worked out before the loop, which rewrites the note `first` refers to.
  phrase->at = cut > first.start ? 0 : (first.beat > 0 ? first.beat : 0);
  for (Strike& s : phrase->notes) {
    s.start = larger(s.start - origin, 0);
    // Uses the start already shifted above, so the minimum length counts from the new start.
    s.end = larger(s.end - origin, s.start + min_length);
    phrase->seconds = larger(phrase->seconds, s.end);
  }
  return phrase;
}

std::vector<Mark> Phrase::marks(const Phrase& phrase) {
  const std::size_t n = phrase.notes.size();
  // Rounds up so that the marks never exceed max_marks: if that were 100, 250 notes would give a
  // step of 3 and 84 marks. The floor of 1 covers an empty phrase.
  const std::size_t step = std::max<std::size_t>(1, (n + max_marks - 1) / max_marks);
  std::vector<Mark> out;
  out.reserve(n / step + 1);
  for (std::size_t i = 0; i < n; i += step) {
    const Strike& s = phrase.notes[i];
    out.push_back(Mark{s.start, s.end, static_cast<double>(s.midi)});
  }
  return out;
}

session::Bytes Phrase::midi(const Phrase& phrase, std::string_view track_name, double tempo) {
  constexpr double rate = 48000;
  session::MidiOptions o;
  o.name = "VORN Recall";
  o.bpm = tempo;
  o.end = phrase.seconds * rate;
  session::MidiTrack& t = o.tracks.emplace_back();
  t.id = "player";
  t.name = std::string(track_name);
  t.channel = 0;
  t.events.reserve(phrase.notes.size());
  for (const Strike& s : phrase.notes) {
    // At least 1, because a MIDI note-on with velocity 0 means note-off. A velocity of 0.5 becomes
    // 64.
    const double velocity = std::max(1.0, std::round(static_cast<double>(s.velocity) * 127));
    t.events.push_back({session::TrackEvent::Note{s.start * rate, s.end * rate, static_cast<double>(s.midi), velocity}});
  }
  return session::midi(o);
}

RecallView view_of(const Phrase& phrase, std::uint32_t token, RecallRange range, std::string instrument,
                   std::optional<std::uint64_t> track) {
  RecallView v;
  v.token = token;
  v.range = range;
  v.instrument = std::move(instrument);
  // Counts every note, while `marks` may be thinned out.
  v.count = phrase.notes.size();
  v.seconds = phrase.seconds;
  v.track = track;
  v.at = phrase.at;
  v.marks = Phrase::marks(phrase);
  return v;
}

looper::region_clip::ClipRegion region_of(const Phrase& phrase, double bpm) {
  // Beats per second: at 120 bpm it is 2, so a note from 1.5 s to 2 s starts at beat 3 and lasts
  // 1.
  const double k = bpm / 60;
  looper::region_clip::ClipRegion r;
  r.track = 0;
  r.start = 0;
  r.notes.reserve(phrase.notes.size());
  for (const Strike& s : phrase.notes) {
    looper::region_clip::RegionClipNote n;
    n.beat = s.start * k;
    n.duration = larger((s.end - s.start) * k, min_length);
    n.midi = s.midi;
    n.velocity = s.velocity;
    // The last note to start need not be the last to end, so the maximum is kept.
    r.end = larger(r.end, n.beat + n.duration);
    r.notes.push_back(n);
  }
  return r;
}

Preview preview_of(const Phrase& phrase, double now) {
  Preview p;
  p.started = now;
  p.events.reserve(phrase.notes.size() * 2);
  for (const Strike& s : phrase.notes) {
    p.events.push_back({s.start, true, s.midi, s.velocity});
    p.events.push_back({s.end, false, s.midi, 0});
  }
  std::stable_sort(p.events.begin(), p.events.end(), [](const Preview::Event& a, const Preview::Event& b) {
    const auto c = std::strong_order(a.time, b.time);
    if (c != 0) return c < 0;
    // At equal times the release comes first; otherwise a repeated pitch would be silenced by its
    // predecessor's note-off.
    return !a.on && b.on;
  });
  return p;
}

std::optional<std::uint64_t> destination(const looper::Publication& publication, const std::array<double, 6>& quantize,
                                         const std::vector<std::optional<std::string>>& instruments,
                                         std::string_view chosen) {
  const std::uint64_t tracks = publication.tracks.size();
  const std::uint64_t in_use = publication.tracks_in_use.value_or(tracks);
  const auto fits = [&](std::uint64_t i) {
    // Nothing reads past the quantize table or the published tracks.
    if (i >= quantize.size() || i >= tracks || i >= instruments.size()) return false;
    const looper::TrackInfo& t = publication.tracks[i];
    return t.kind == loop_format::TrackKind::Midi && !t.muted && t.layers == 0 && quantize[i] == 0 &&
           (!instruments[i] || *instruments[i] == chosen);
  };
  // The armed track wins if it fits, then the lowest fitting track in use.
  if (publication.armed < in_use && fits(publication.armed)) return publication.armed;
  for (std::uint64_t i = 0; i < in_use && i < quantize.size(); ++i) {
    if (fits(i)) return i;
  }
  // Otherwise the first track beyond those in use, taken without the `fits` test: with 2 of 6 in
  // use, that is index 2.
  if (in_use < tracks && in_use < quantize.size()) return in_use;
  return std::nullopt;
}

}  // namespace vorn_core::recall
