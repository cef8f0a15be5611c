/*
 * Turns song options into the bytes of a Standard MIDI File. Writer places each event in an Items
 * list with a tick, a rank and a running number; write_track then sorts that list and writes each
 * event after its distance from the one before. Placing and writing stay apart because the end
 * tick is known only once all tracks are placed. Times and values stay doubles until js_round and
 * js_uint32 turn them into integers, so odd numbers wrap, clamp or become zero instead of raising
 * an error; encode_song refuses only when no track holds an event.
 */
#include "core/src/session/midi.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>

#include "base/src/saturate.h"

namespace vorn_core::session {
namespace {

// Order among items on the same tick. Note-offs precede note-ons, so a key struck again on the
// tick where it ends is released first and then sounds; controls and bends come between, so the
// new note starts with them in force.
constexpr std::int8_t rank_meta = -3;
constexpr std::int8_t rank_bend_range = -2;
constexpr std::int8_t rank_program = -1;
constexpr std::int8_t rank_off = 0;
constexpr std::int8_t rank_control = 1;
constexpr std::int8_t rank_bend = 2;
constexpr std::int8_t rank_on = 3;
constexpr std::int8_t rank_end = 9;

// Keeps the low eight bits, so 300 becomes 44 and -1 becomes 255.
std::uint8_t byte_of(double x) noexcept { return static_cast<std::uint8_t>(js_uint32(x) & 0xFF); }

Bytes utf8(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Ticks that cannot be ordered (one is not a number) count as equal.
bool before(const Item& a, const Item& b) noexcept {
  if (a.tick < b.tick) return true;
  if (b.tick < a.tick) return false;
  if (a.rank != b.rank) return a.rank < b.rank;
  return a.order < b.order;
}

// A merge sort of our own: the comparison above is not a strict weak order
// when a tick is not a number, which the library's sorts do not allow.
void stable_sort_items(std::vector<Item>& items) {
  const std::size_t n = items.size();
  bool sorted = true;
  // A list already in order returns after this pass, without allocating the second buffer.
  for (std::size_t i = 1; i < n && sorted; ++i) sorted = !before(items[i], items[i - 1]);
  if (sorted) return;
  std::vector<Item> other(n);
  std::vector<Item>* from = &items;
  std::vector<Item>* to = &other;
  // Merges runs of 1, 2, 4 and so on, back and forth between the two buffers. The right run wins
  // only when its item is strictly before the left one, so equal items keep their order, and the
  // indices stay inside the runs whatever the comparison answers.
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) (*to)[k++] = std::move(before((*from)[j], (*from)[i]) ? (*from)[j++] : (*from)[i++]);
      while (i < mid) (*to)[k++] = std::move((*from)[i++]);
      while (j < hi) (*to)[k++] = std::move((*from)[j++]);
    }
    std::swap(from, to);
  }
  // Five items take three passes (widths 1, 2 and 4), an odd number, so the result ends in the
  // second buffer and has to be moved back.
  if (from != &items) items = std::move(*from);
}

// Room for `more` elements; growing geometrically, since format 0 gathers
// every track into one list.
template <typename T>
void room(std::vector<T>& v, std::size_t more) {
  if (v.capacity() - v.size() < more) v.reserve(std::max(v.size() + more, 2 * v.capacity()));
}

// Holds references to the options and the encoder, so both must outlive it. The order counter runs
// across all tracks: in a merged file, an earlier track's events go first when tick and rank are
// equal.
struct Writer {
  const MidiOptions& o;
  const TextEncoder& encode;
  std::uint64_t order = 0;
  double end_tick = 0;

  // Left to right as written: the build forbids contraction, so the bytes repeat.
  double tick(double t) const { return js_round((t + o.lead) / o.rate * o.bpm / 60 * o.ticks_per_quarter); }

  void raise(double t) {
    if (t > end_tick) end_tick = t;
  }

  void add(Items& items, std::span<const std::uint8_t> bytes, double at, std::int8_t rank) {
    items.add(bytes, at, order++, rank);
  }
  void add(Items& items, std::initializer_list<std::uint8_t> bytes, double at, std::int8_t rank) {
    add(items, std::span(bytes.begin(), bytes.size()), at, rank);
  }

  void track(Items& items, const MidiTrack& t) {
    const std::uint8_t c = static_cast<std::uint8_t>(js_uint32(t.channel) % 16);
    // In format 0 the tracks share the conductor's list, which already carries the song's name, so
    // track names are left out there.
    if (o.format != 0) add(items, meta(0x03, encode(t.name)), 0, rank_meta);
    if (t.instrument && !t.instrument->empty()) add(items, meta(0x04, encode(*t.instrument)), 0, rank_meta);
    // Only a whole, finite number gives a program change: 1.5 writes none, and 130 keeps its low
    // seven bits, 2.
    if (t.program && std::isfinite(*t.program) && *t.program == std::trunc(*t.program)) {
      add(items, {static_cast<std::uint8_t>(0xC0 | c), static_cast<std::uint8_t>(js_uint32(*t.program) & 0x7F)}, 0,
          rank_program);
    }
    // The range block belongs at tick 0, so the events are scanned for a bend before the first one
    // is placed.
    bool bends = false;
    for (const TrackEvent& e : t.events) bends = bends || std::holds_alternative<TrackEvent::Bend>(e.kind);
    if (bends) {
      const std::uint8_t cc = static_cast<std::uint8_t>(0xB0 | c);
      // Registered parameter 0,0 (bend range) set to 2 semitones, then the null parameter.
      constexpr std::uint8_t block[6][2] = {{101, 0}, {100, 0}, {6, 2}, {38, 0}, {101, 127}, {100, 127}};
      for (const auto& [number, value] : block) add(items, {cc, number, value}, 0, rank_bend_range);
    }
    // Room for every event and the end of the track, which comes last.
    room(items.list, 2 * t.events.size() + 1);
    room(items.bytes, 3 * (2 * t.events.size() + 1));
    for (const TrackEvent& e : t.events) {
      std::visit(
          [&](const auto& ev) {
            using E = std::decay_t<decltype(ev)>;
            if constexpr (std::is_same_v<E, TrackEvent::Note>) {
              // With a rate of 48000, 100 bpm, 960 ticks per quarter and no lead, a start of 24000
              // is 24000 / 48000 * 100 / 60 * 960 = tick 800.
              const double on = tick(ev.start);
              const double off_at = js_round((ev.end.value_or(0) + o.lead) / o.rate * o.bpm / 60 * o.ticks_per_quarter);
              // A note lasts at least one tick: a start and an end that both round to 960 put the
              // off at 961. An absent end counts as time 0. The NaN test is needed because
              // std::max would return on + 1 for a NaN off_at and hide it.
              const double off = std::isnan(on) || std::isnan(off_at) ? NAN : std::max(on + 1, off_at);
              const std::uint8_t key = byte_of(ev.key);
              add(items, {static_cast<std::uint8_t>(0x90 | c), key, byte_of(ev.velocity)}, on, rank_on);
              add(items, {static_cast<std::uint8_t>(0x80 | c), key, 0}, off, rank_off);
              raise(on);
              raise(off);
            } else if constexpr (std::is_same_v<E, TrackEvent::Control>) {
              const double at = tick(ev.time);
              add(items, {static_cast<std::uint8_t>(0xB0 | c), byte_of(ev.controller), byte_of(ev.value)}, at,
                  rank_control);
              raise(at);
            } else if constexpr (std::is_same_v<E, TrackEvent::Bend>) {
              const double at = tick(ev.time);
              // 0 semitones gives the centre 8192, 2 gives 16383 and -2 gives 1. The clamp keeps
              // wider bends within fourteen bits, which go out as two groups of seven, the low one
              // first: 8192 is sent as 0 and 64.
              const double r = js_round(ev.value * 0.5 * 8191 + 8192);
              const std::uint32_t v = std::isnan(r) ? 0 : static_cast<std::uint32_t>(std::clamp(r, 0.0, 16383.0));
              add(items,
                  {static_cast<std::uint8_t>(0xE0 | c), static_cast<std::uint8_t>(v & 0x7F),
                   static_cast<std::uint8_t>(v >> 7)},
                  at, rank_bend);
              raise(at);
            } else {
              const double at = tick(ev.time);
              // Ranked as a control, so a change on a note's own tick comes before that note
              // starts.
              add(items, {static_cast<std::uint8_t>(0xC0 | c), static_cast<std::uint8_t>(js_uint32(ev.program) & 0x7F)},
                  at, rank_control);
              raise(at);
            }
          },
          e.kind);
    }
  }

  Bytes file() {
    Items conductor;
    add(conductor, meta(0x03, encode(o.name)), 0, rank_meta);
    // Microseconds per quarter note, written high byte first: 100 bpm gives 600000, the bytes 09
    // 27 C0.
    const std::uint32_t m = js_uint32(js_round(60000000.0 / o.bpm));
    const std::uint8_t tempo[3] = {static_cast<std::uint8_t>(m >> 16), static_cast<std::uint8_t>(m >> 8),
                                   static_cast<std::uint8_t>(m)};
    add(conductor, meta(0x51, tempo), 0, rank_meta);
    const std::uint8_t signature[4] = {byte_of(o.beats_per_bar), 0x02, 0x18, 0x08};
    add(conductor, meta(0x58, signature), 0, rank_meta);
    if (o.key_signature) {
      const std::uint8_t key[2] = {byte_of(o.key_signature->sharps), byte_of(o.key_signature->minor)};
      add(conductor, meta(0x59, key), 0, rank_meta);
    }
    // The marker lands where tick() puts time 0: a lead of 48000 at rate 48000, 100 bpm and 960
    // ticks per quarter is tick 1600.
    if (o.lead > 0) {
      const std::uint8_t take[4] = {'T', 'a', 'k', 'e'};
      add(conductor, meta(0x06, take), js_round(o.lead / o.rate * o.bpm / 60 * o.ticks_per_quarter), rank_meta);
    }
    // Has to be set before the tracks are placed: raise only moves it later, and assigning it
    // afterwards would lose events that run past o.end.
    end_tick = tick(o.end);

    const bool merged = o.format == 0;
    std::vector<Items> chunks;
    if (!merged) chunks.reserve(o.tracks.size());
    for (const MidiTrack& t : o.tracks) {
      if (merged) {
        track(conductor, t);
      } else {
        chunks.emplace_back();
        track(chunks.back(), t);
      }
    }
    constexpr std::uint8_t eot[3] = {0xFF, 0x2F, 0x00};
    add(conductor, eot, end_tick, rank_end);
    for (auto& c : chunks) add(c, eot, end_tick, rank_end);

    const std::uint32_t division = js_uint32(o.ticks_per_quarter);
    // The conductor is a track chunk of its own, so two tracks in format 1 give a count of 3.
    const std::size_t count = merged ? 1 : o.tracks.size() + 1;
    const std::uint8_t header[6] = {0,
                                    byte_of(o.format),
                                    static_cast<std::uint8_t>((count >> 8) & 0xFF),
                                    static_cast<std::uint8_t>(count & 0xFF),
                                    static_cast<std::uint8_t>((division >> 8) & 0xFF),
                                    static_cast<std::uint8_t>(division & 0xFF)};
    Bytes out = chunk("MThd", header);
    const Bytes first = write_track(std::move(conductor));
    out.insert(out.end(), first.begin(), first.end());
    for (auto& c : chunks) {
      const Bytes body = write_track(std::move(c));
      out.insert(out.end(), body.begin(), body.end());
    }
    return out;
  }
};

}  // namespace

// Halves go toward positive infinity: 2.5 gives 3, -2.5 gives -2 and -0.3 gives -0. The fraction
// is compared instead of adding 0.5 before the floor, because that addition can itself round up
// just below a half.
double js_round(double x) noexcept {
  if (x == 0 || !std::isfinite(x)) return x;
  const double f = std::floor(x);
  const double r = x - f >= 0.5 ? f + 1 : f;
  return r == 0 && x < 0 ? -0.0 : r;
}

std::uint32_t js_uint32(double x) noexcept { return vorn_base::wrap_u32(x); }

// Seven bits per byte, high group first, with the top bit set on all but the last: 200 becomes 81
// 48 in hex. Negative and NaN values are written as a single 0 byte. Five groups are enough for 32
// bits.
void vlq(Bytes& out, double value) {
  const double r = js_round(value);
  std::uint32_t v = js_uint32(std::isnan(r) ? r : std::max(0.0, r));
  std::uint8_t groups[5];
  int n = 0;
  do {
    groups[n++] = static_cast<std::uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v != 0);
  while (n > 1) out.push_back(static_cast<std::uint8_t>(groups[--n] | 0x80));
  out.push_back(groups[0]);
}

Bytes meta(std::uint8_t type, std::span<const std::uint8_t> data) {
  Bytes out{0xFF, type};
  vlq(out, static_cast<double>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes chunk(std::string_view tag, std::span<const std::uint8_t> body) {
  Bytes out(tag.begin(), tag.end());
  const auto n = static_cast<std::uint32_t>(body.size());
  out.push_back(static_cast<std::uint8_t>(n >> 24));
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void Items::add(std::span<const std::uint8_t> event, double tick, std::uint64_t order, std::int8_t rank) {
  // The offset is taken before the bytes go in. Being an offset and not a pointer, it stays right
  // when the store grows.
  list.push_back(Item{tick, order, bytes.size(), static_cast<std::uint32_t>(event.size()), rank});
  bytes.insert(bytes.end(), event.begin(), event.end());
}

// Sorting moves the items alone; their bytes stay where they were added and are found through each
// item's offset.
Bytes write_track(Items items) {
  stable_sort_items(items.list);
  // The chunk is written in place: its length goes in once the body is known.
  Bytes out{'M', 'T', 'r', 'k', 0, 0, 0, 0};
  // Five bytes is the longest a delta can get, so the body fits without growing.
  out.reserve(out.size() + items.list.size() * 5 + items.bytes.size());
  double previous = 0;
  for (const Item& item : items.list) {
    // A NaN tick makes its own delta and the following one NaN, and vlq writes both as 0.
    vlq(out, item.tick - previous);
    const auto event = items.bytes.begin() + static_cast<std::ptrdiff_t>(item.at);
    out.insert(out.end(), event, event + item.size);
    previous = item.tick;
  }
  const auto n = static_cast<std::uint32_t>(out.size() - 8);
  for (int i = 0; i < 4; ++i) out[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return out;
}

Bytes midi_with_text(const MidiOptions& options, const TextEncoder& encode) {
  Writer w{options, encode};
  return w.file();
}

Bytes midi(const MidiOptions& options) { return midi_with_text(options, utf8); }

vorn_base::Result<Bytes> MidiOptions::encode_song() const {
  // An event of whatever kind is enough; a track with only a name or a program does not count.
  bool any = false;
  for (const MidiTrack& t : tracks) any = any || !t.events.empty();
  if (!any) return std::unexpected(std::string("Record some notes before exporting MIDI."));
  return midi(*this);
}

}  // namespace vorn_core::session
