// The Standard MIDI File writer: the system's only one (song export, stems,
// recall). It works in the scripting language's number arithmetic (64-bit
// floats, halves rounded upward, bytes through ToUint32), which decides every
// byte of the file. Pure functions; safe on any thread; they allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/src/result.h"

namespace vorn_core::session {

using Bytes = std::vector<std::uint8_t>;

struct KeySignature {
  std::string name;  // not written
  std::string mode;  // not written
  double sharps = 0;
  double minor = 0;
};

struct TrackEvent {
  struct Note {
    double start = 0;
    std::optional<double> end;
    double key = 0;
    double velocity = 0;
  };
  struct Control {
    double time = 0;
    double controller = 0;
    double value = 0;
  };
  struct Bend {
    double time = 0;
    double value = 0;  // semitones, -2..2 for the full range
  };
  struct Program {
    double time = 0;
    double program = 0;
  };
  std::variant<Note, Control, Bend, Program> kind;
};

struct MidiTrack {
  std::optional<double> program;
  std::string id;
  std::string name;
  std::vector<TrackEvent> events;
  std::optional<std::string> instrument;
  double channel = 0;
};

struct MidiOptions {
  std::string name = "VORN take";
  std::vector<MidiTrack> tracks;
  std::optional<KeySignature> key_signature;
  double bpm = 100;
  double beats_per_bar = 4;
  double rate = 48000;
  double lead = 0;
  double end = 0;
  double format = 1;
  double ticks_per_quarter = 960;

  // The file, or "Record some notes before exporting MIDI." when no track holds an event.
  vorn_base::Result<Bytes> encode_song() const;
};

// One event placed on a track's time line: its bytes are `size` bytes from
// `at` in its track's store.
struct Item {
  double tick = 0;
  std::uint64_t order = 0;
  std::size_t at = 0;
  std::uint32_t size = 0;
  std::int8_t rank = 0;
};

// One track's items, their bytes held one after another, so that placing an
// event allocates nothing of its own.
struct Items {
  std::vector<Item> list;
  Bytes bytes;

  void add(std::span<const std::uint8_t> event, double tick, std::uint64_t order, std::int8_t rank);
};

using TextEncoder = std::function<Bytes(std::string_view)>;

Bytes midi_with_text(const MidiOptions& options, const TextEncoder& encode);
// Texts written as their UTF-8 bytes.
Bytes midi(const MidiOptions& options);

// The arithmetic every byte goes through: halves rounded upward (-0 kept for
// a negative input), and ToUint32.
double js_round(double x) noexcept;
std::uint32_t js_uint32(double x) noexcept;

void vlq(Bytes& out, double value);
Bytes meta(std::uint8_t type, std::span<const std::uint8_t> data);
Bytes chunk(std::string_view tag, std::span<const std::uint8_t> body);
Bytes write_track(Items items);

}  // namespace vorn_core::session
