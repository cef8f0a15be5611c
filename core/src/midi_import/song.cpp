/*
 * Parses a MIDI byte buffer in one forward pass, then lays its notes out as a JSON song. `to_song`
 * checks the header, narrows the reader to one track chunk at a time and hands it to
 * `Import::chunk`, which appends parts, finished notes and tempo events to lists shared by all
 * tracks. Times stay in ticks until the tracks are read; then the tempos are merged, the first
 * parts are kept and ticks become beats through the header's division. An error returns at once,
 * with no partial song.
 */
#include "core/src/midi_import/song.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "base/src/unicode.h"

namespace vorn_core::midi_import::song {
namespace json = vorn_base::json;
namespace unicode = vorn_base::unicode;
using json::Value;

namespace {

constexpr std::size_t name_chars = 40;
// Microseconds per quarter note, used when the file has no tempo event: 60000000 / 500000 gives
// 120 bpm.
constexpr std::uint32_t default_tempo = 500000;
constexpr std::uint8_t drum_channel = 9;

// A closed note stays in the list with `live` false, because `Import::index` refers to notes by
// position and erasing one would shift the rest.
struct Open {
  std::uint64_t start = 0;
  std::uint8_t channel = 0;
  std::uint8_t key = 0;
  std::uint8_t velocity = 0;
  bool live = true;
};

struct TempoEvent {
  std::uint64_t tick = 0;
  std::uint32_t track = 0;
  std::uint32_t tempo = 0;
};

bool control(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Controls dropped, runs of white space made one space, ends trimmed, 40 characters.
std::string clean_name(std::span<const std::uint8_t> data) {
  const std::string text = unicode::lossy_text(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  std::string out;
  std::size_t chars = 0;
  bool gap = false;
  std::size_t pos = 0;
  while (pos < text.size() && chars < name_chars) {
    const auto c = unicode::next_scalar(text, pos);
    if (!c) break;  // lossy text is well formed
    // Tabs and line breaks count as controls and are dropped before the white space test, so
    // "A\tB" becomes "AB", not "A B".
    if (control(*c)) continue;
    if (unicode::is_white_space(*c)) {
      // A space is owed only once something has been written, so leading white space leaves no
      // trace; the space itself waits for the next character.
      gap = !out.empty();
      continue;
    }
    if (gap) {
      out.push_back(' ');
      ++chars;
      gap = false;
      if (chars == name_chars) break;
    }
    unicode::append_utf8(out, *c);
    ++chars;
  }
  return out;
}

double rounded(double x, double scale) { return std::round(x * scale) / scale; }

// Numbers written the way the page writes them: whole values as integers.
Value number(double x) {
  // Below 2 to the 53rd a double holds whole numbers exactly, so the casts lose nothing and stay
  // in range. Negative zero passes `x >= 0` and is written as 0.
  if (std::isfinite(x) && x == std::trunc(x) && std::fabs(x) < 9007199254740992.0) {
    if (x >= 0) return Value(static_cast<std::uint64_t>(x));
    return Value(static_cast<std::int64_t>(x));
  }
  return Value(x);
}

struct Import {
  std::vector<Part> parts;
  std::vector<Heard> heard;
  std::vector<TempoEvent> tempos;
  // Counts note-ons and note-offs over all tracks, drums included, so the limit bounds the whole
  // file and not one chunk.
  std::size_t events = 0;
  bool drums = false;
  // The open note of each (channel, key), as a position in `open`; the
  // first open note of a pair is the only one, since a new note-on closes it.
  std::array<std::int32_t, 16 * 128> index{};
  std::vector<Open> open;

  // A part is made when its first note ends, so a channel without notes gets none, and parts are
  // ordered by first note end. If channel 0 holds a note over ticks 0 to 960 and channel 1 over 0
  // to 480, channel 1 comes first.
  void complete(std::uint32_t track, std::size_t first, const Open& o, std::uint64_t end) {
    const std::size_t part = part_of(parts, track, o.channel, first);
    heard.push_back(Heard{part, o.start, end, o.key, o.velocity});
  }

  Result<void> chunk(Reader& r, std::uint32_t track) {
    std::uint64_t tick = 0;
    std::optional<std::uint8_t> running;
    std::optional<std::string> name;
    // Parts from here on belong to this chunk, which keeps the same channel in two tracks as two
    // parts.
    const std::size_t first = parts.size();
    open.clear();
    index.fill(-1);
    while (r.left() > 0) {
      auto delta = r.vlq();
      if (!delta) return std::unexpected(delta.error());
      auto got = r.byte();
      if (!got) return std::unexpected(got.error());
      std::uint8_t status = *got;
      if (status < 0x80) {
        if (!running) return std::unexpected(Error::Damaged);
        // Running status: the byte is already the first data byte, so it goes back to be read
        // again below. In 90 3C 64 00 3C 00 the second event has delta 0 and reuses 0x90, and its
        // velocity 0 makes it a note-off.
        r.put_back();
        status = *running;
      }
      tick += *delta;
      if (status == 0xF0 || status == 0xF7) {
        auto length = r.vlq();
        if (!length) return std::unexpected(length.error());
        if (auto s = r.skip(*length); !s) return s;
        running.reset();
        continue;
      }
      if (status == 0xFF) {
        auto type = r.byte();
        if (!type) return std::unexpected(type.error());
        auto length = r.vlq();
        if (!length) return std::unexpected(length.error());
        auto data = r.take(*length);
        if (!data) return std::unexpected(data.error());
        running.reset();
        // The first name that is not empty after cleaning wins; later ones are ignored.
        if (*type == 0x03 && !name) {
          std::string cleaned = clean_name(*data);
          if (!cleaned.empty()) name = std::move(cleaned);
        } else if (*type == 0x51 && data->size() == 3) {
          // Three bytes, high byte first: 07 A1 20 gives 500000. Zero is refused because the tempo
          // is later a divisor.
          const std::uint32_t tempo = (std::uint32_t{(*data)[0]} << 16) | (std::uint32_t{(*data)[1]} << 8) | (*data)[2];
          if (tempo == 0) return std::unexpected(Error::Damaged);
          tempos.push_back(TempoEvent{tick, track, tempo});
        } else if (*type == 0x2F) {
          // Leaves the event loop, so bytes after the end-of-track event are not read; `to_song`
          // seeks past them.
          break;
        }
        continue;
      }
      if (status >= 0xF0) return std::unexpected(Error::Damaged);
      running = status;
      const std::uint8_t kind = status & 0xF0;
      const std::uint8_t channel = status & 0x0F;
      std::uint8_t data[2] = {0, 0};
      const int count = kind == 0xC0 || kind == 0xD0 ? 1 : 2;
      for (int i = 0; i < count; ++i) {
        auto b = r.byte();
        if (!b) return std::unexpected(b.error());
        // Keeps data bytes at 127 or less, so the largest `index` position is 15 * 128 + 127 =
        // 2047, the last one.
        if (*b & 0x80) return std::unexpected(Error::Damaged);
        data[i] = *b;
      }
      if (kind != 0x80 && kind != 0x90) continue;
      if (++events > max_events) return std::unexpected(Error::TooManyEvents);
      const bool on = kind == 0x90 && data[1] > 0;
      if (channel == drum_channel) {
        drums = drums || on;
        continue;
      }
      // Both a note-off and a repeated note-on end the note that is open on this key. `held` is
      // finished with before the `push_back` below, which may move the storage of `open`.
      std::int32_t& slot = index[channel * 128 + data[0]];
      if (slot >= 0) {
        Open& held = open[static_cast<std::size_t>(slot)];
        held.live = false;
        complete(track, first, held, tick);
        slot = -1;
      }
      if (on) {
        slot = static_cast<std::int32_t>(open.size());
        open.push_back(Open{tick, channel, data[0], data[1]});
      }
    }
    for (const Open& o : open) {
      // Notes still open at the end of the track stop at its last tick but last at least one: a
      // start and end at 960 gives an end of 961.
      if (o.live) complete(track, first, o, std::max(o.start + 1, tick));
    }
    // Names are set last because the name event may come after notes that already made parts.
    for (std::size_t p = first; p < parts.size(); ++p) parts[p].name = name;
    return {};
  }
};

}  // namespace

std::size_t part_of(std::vector<Part>& parts, std::uint32_t track, std::uint8_t channel, std::size_t first) {
  for (std::size_t p = first; p < parts.size(); ++p) {
    if (parts[p].channel == channel) return p;
  }
  parts.push_back(Part{std::nullopt, track, channel});
  return parts.size() - 1;
}

Result<MidiSong> to_song(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > max_bytes) return std::unexpected(Error::TooLarge);
  Reader r(bytes);
  constexpr Tag header_tag{'M', 'T', 'h', 'd'};
  constexpr Tag track_tag{'M', 'T', 'r', 'k'};
  auto tag = r.tag();
  if (!tag) return std::unexpected(tag.error());
  if (*tag != header_tag) return std::unexpected(Error::Damaged);
  auto header_length = r.dword();
  if (!header_length) return std::unexpected(header_length.error());
  if (*header_length < 6 || *header_length > r.left()) return std::unexpected(Error::Damaged);
  auto format = r.word();
  auto tracks = r.word();
  auto division = r.word();
  if (!format || !tracks || !division) return std::unexpected(Error::Damaged);
  if (*format > 1 || *tracks == 0 || (*format == 0 && *tracks != 1)) return std::unexpected(Error::NotStandard);
  // The high bit marks SMPTE time, and zero would divide by zero below. What remains is ticks per
  // quarter note, 1 to 32767.
  if (*division == 0 || (*division & 0x8000)) return std::unexpected(Error::NotMusicalTiming);
  if (auto s = r.skip(*header_length - 6); !s) return std::unexpected(s.error());

  Import in;
  std::uint32_t read = 0;
  while (read < *tracks) {
    auto t = r.tag();
    if (!t) return std::unexpected(t.error());
    auto length = r.dword();
    if (!length) return std::unexpected(length.error());
    if (*length > r.left()) return std::unexpected(Error::Damaged);
    const std::size_t end = r.position() + *length;
    if (*t != track_tag) {
      // Other chunks are for other readers; they are skipped, not counted.
      r.seek(end);
      continue;
    }
    const std::size_t file_end = r.limit();
    // Confines `chunk` to its own bytes, so a damaged event cannot read into the next chunk. The
    // old limit must be put back before the next tag is read.
    r.set_limit(end);
    if (auto c = in.chunk(r, read); !c) return std::unexpected(c.error());
    r.set_limit(file_end);
    r.seek(end);
    ++read;
  }

  std::uint32_t tempo = default_tempo;
  bool changes = false;
  if (!in.tempos.empty()) {
    // Tempo events may sit in several tracks. Ties on a tick go to the lower track, and the stable
    // sort keeps file order within a track, so the front is well defined.
    std::stable_sort(in.tempos.begin(), in.tempos.end(), [](const TempoEvent& a, const TempoEvent& b) {
      return a.tick != b.tick ? a.tick < b.tick : a.track < b.track;
    });
    tempo = in.tempos.front().tempo;
    for (const TempoEvent& e : in.tempos) changes = changes || e.tempo != tempo;
  }
  if (in.parts.empty()) return std::unexpected(Error::NoNotes);
  const std::size_t n = std::min(in.parts.size(), max_parts);
  const double div = *division;

  std::vector<std::vector<const Heard*>> by_part(n);
  double beats = 0;
  for (const Heard& h : in.heard) {
    // Parts beyond the limit add nothing to the length either.
    if (h.part >= n) continue;
    by_part[h.part].push_back(&h);
    beats = std::max(beats, static_cast<double>(h.end) / div);
  }
  if (beats > max_beats) return std::unexpected(Error::TooLong);
  const double bpm = std::clamp(rounded(60000000.0 / tempo, 1000), 40.0, 220.0);
  // Rounds up to a multiple of four beats: 9.5 becomes 12, and an empty result would become 4.
  const double length = std::clamp(std::ceil(beats / 4) * 4, 4.0, max_beats);

  // Every object is built at its final size: a member of an object is a pair
  // with a const key, which its vector copies, never moves, when it grows,
  // and a copy of "layers" would be a copy of every note.
  Value::array_t layers;
  layers.reserve(n);
  // Runs on across layers, so a note id is unique in the whole song.
  std::uint64_t id = 1;
  for (std::size_t p = 0; p < n; ++p) {
    auto& notes = by_part[p];
    // Needed because `heard` is in order of note end, not start.
    std::stable_sort(notes.begin(), notes.end(), [](const Heard* a, const Heard* b) {
      return a->start != b->start ? a->start < b->start : a->key < b->key;
    });
    Value::array_t list;
    list.reserve(notes.size());
    for (const Heard* h : notes) {
      Value::object_t note;
      note.reserve(5);
      note.emplace_back("id", id++);
      note.emplace_back("midi", h->key);
      note.emplace_back("velocity", number(rounded(h->velocity / 127.0, 1000)));
      note.emplace_back("beat", number(static_cast<double>(h->start) / div));
      // A note retriggered on its own start tick has length zero and is widened to one tick. With
      // a division of 480, 240 ticks give 0.5.
      note.emplace_back("duration", number(std::max(static_cast<double>(h->end - h->start) / div, 1 / div)));
      list.emplace_back(std::move(note));
    }
    Value::object_t layer;
    layer.reserve(2);
    layer.emplace_back("track", p);
    layer.emplace_back("notes", std::move(list));
    layers.emplace_back(std::move(layer));
  }
  const auto each = [n](const Value& v) { return Value::array_t(n, v); };
  Value::object_t doc;
  doc.reserve(9);
  doc.emplace_back("version", 2);
  doc.emplace_back("length", number(length));
  doc.emplace_back("tracks", n);
  doc.emplace_back("layers", std::move(layers));
  doc.emplace_back("muted", each(false));
  doc.emplace_back("soloed", each(false));
  doc.emplace_back("quantize", each(0));
  doc.emplace_back("instruments", each("vorn-piano"));
  doc.emplace_back("bpm", number(bpm));

  MidiSong out;
  // Names what the part limit dropped, with track and channel counted from one: channel 2 reads
  // "channel 3".
  for (std::size_t p = n; p < in.parts.size(); ++p) {
    const Part& part = in.parts[p];
    const std::string channel = std::to_string(part.channel + 1);
    if (part.name) {
      out.left_out.push_back(*part.name + " (channel " + channel + ")");
    } else {
      out.left_out.push_back("track " + std::to_string(part.track + 1) + ", channel " + channel);
    }
  }
  if (in.drums) out.left_out.emplace_back("the drums (channel 10)");
  out.song = Value(std::move(doc));
  out.bpm = bpm;
  out.changes_tempo = changes;
  return out;
}

}  // namespace vorn_core::midi_import::song
