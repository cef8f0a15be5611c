/*
 * Turns a table set into a flat stream of 32-bit words and back. `pack` and `unpack` run the same
 * `walk` over each key, with a `Writer` or a `Reader` supplying the `num` and `list` calls, so the
 * order of calls in `walk` is the stream's layout. The stream carries no tags or field names: a
 * changed order makes earlier streams unreadable or misread. `unpack` checks the length once at
 * the end and then has `Tables::make` build the tables.
 */
#include "instrument/src/piano_tables/packed.h"

#include <bit>
#include <string>

namespace vorn_instrument::piano_tables {

namespace {

using namespace vorn_dsp::resonator_piano;

// Appends words in call order. Each scalar takes a whole word, even a bool or a byte, so the
// reader never has to unpack part of one.
struct Writer {
  std::vector<std::uint32_t> words;
  void word(std::uint32_t w) { words.push_back(w); }
  void num(const float& v) { word(std::bit_cast<std::uint32_t>(v)); }
  void num(const std::uint8_t& v) { word(v); }
  void num(const bool& v) { word(v ? 1u : 0u); }
  // A list is its count followed by its items: two voicing pairs become five words, the count 2
  // and then four floats.
  template <typename T, typename Each>
  void list(const std::vector<T>& items, Each each) {
    word(static_cast<std::uint32_t>(items.size()));
    for (const T& item : items) each(item);
  }
};

// Reads words in the order `Writer` put them. Running out is not reported at once: `short_` is set
// and zeros are returned, so `walk` needs no error paths and `unpack` tests the flag afterwards.
struct Reader {
  std::span<const std::uint32_t> words;
  std::size_t at = 0;
  bool short_ = false;
  std::uint32_t word() {
    if (at >= words.size()) {
      short_ = true;
      return 0;
    }
    return words[at++];
  }
  void num(float& v) { v = std::bit_cast<float>(word()); }
  void num(std::uint8_t& v) { v = static_cast<std::uint8_t>(word()); }
  void num(bool& v) { v = word() != 0; }
  template <typename T, typename Each>
  void list(std::vector<T>& items, Each each) {
    const std::uint32_t n = word();
    // Each item takes at least one word, so a count past the end is a cut stream.
    if (n > words.size() - at) {
      // Refusing the count before the resize keeps a damaged stream from asking for a huge
      // allocation. `at` never passes the end, so the subtraction in the test cannot wrap.
      short_ = true;
      return;
    }
    items.resize(n);
    for (T& item : items) each(item);
  }
};

// One walk over a key's fields for both directions, so they cannot drift
// apart; `K` is `Key` when reading and `const Key` when writing.
template <typename IO, typename K>
void walk(IO& io, K& k) {
  auto partial = [&](auto& p) {
    io.num(p.hz);
    io.num(p.level_db);
    io.num(p.velocity_db);
    io.list(p.strings, [&](auto& s) {
      io.num(s.detune);
      io.num(s.t60);
      io.num(s.gain);
      io.num(s.phase);
    });
  };
  auto entry = [&](auto& e) {
    io.num(e.hz);
    io.num(e.level_db);
    io.num(e.t60_s);
    io.num(e.polarity);
  };
  auto law = [&](auto& l) {
    io.num(l.s);
    io.num(l.q);
  };
  auto pan = [&](auto& p) {
    io.num(p.left_db);
    io.num(p.left_phase);
    io.num(p.right_db);
    io.num(p.right_phase);
  };
  auto partial_pan = [&](auto& p) {
    io.num(p.count);
    // All slots of `entries` are walked, not just the first `count`, so a partial's pans take the
    // same number of words whatever the count.
    for (auto& e : p.entries) pan(e);
  };
  auto value = [&](auto& v) { io.num(v); };

  io.num(k.midi);
  io.list(k.partials, partial);
  io.list(k.body, partial);
  io.list(k.hammer, value);
  io.list(k.voicing, [&](auto& pair) {
    io.num(pair[0]);
    io.num(pair[1]);
  });
  io.list(k.strip, value);
  io.list(k.strip_contact, value);
  io.list(k.voicing_contact, value);
  io.list(k.knock.modes, entry);
  io.list(k.knock.noise, entry);
  io.list(k.knock.mode_laws, law);
  io.list(k.knock.noise_laws, law);
  io.num(k.knock.pulse_s);
  io.num(k.knock.pulse_exponent);
  io.num(k.knock.slope_db);
  io.list(k.image.partials, partial_pan);
  io.list(k.image.body, partial_pan);
  io.list(k.image.knock_modes, pan);
  io.list(k.image.knock_noise, [&](auto& b) {
    io.num(b.left_db);
    io.num(b.right_db);
    io.num(b.correlation);
  });
  io.num(k.image.knock_lag_s);
  io.list(k.longitudinal, [&](auto& m) {
    io.num(m.hz);
    io.num(m.level_db);
    io.num(m.t60_s);
  });
  io.num(k.spread_hz);
  io.num(k.left_db);
  io.num(k.right_db);
  io.num(k.damper.damped);
  io.list(k.damper.partial_rates, value);
  io.list(k.damper.body_rates, value);
  io.num(k.damper.delay_s);
  io.num(k.damper.landing_s);
  io.num(k.damper.buzz);
  io.num(k.damper.thump_db);
  io.num(k.damper.thump_pulse_s);
  io.num(k.excitation.slope_db);
  io.num(k.excitation.bright_db);
  io.num(k.excitation.bright_power);
  io.num(k.excitation.contact_s);
  io.num(k.excitation.contact_exponent);
  io.num(k.excitation.rolloff);
  io.num(k.rise_s);
  io.num(k.delay_s);
  io.num(k.velocity_curve_db);
  io.num(k.decay_velocity_oct);
  io.num(k.arrival.f0);
  io.num(k.arrival.b);
  io.num(k.arrival.board);
}

}  // namespace

std::vector<std::uint32_t> pack(const Tables& tables) {
  Writer w;
  // The reference velocity leads the stream, ahead of the key list, and `unpack` must read it in
  // that place.
  w.num(tables.reference_velocity());
  w.list(tables.keys(), [&](const Key& k) { walk(w, k); });
  return std::move(w.words);
}

Read<Tables> unpack(std::span<const std::uint32_t> words) {
  Reader r{words};
  float reference = 0.0f;
  r.num(reference);
  std::vector<Key> keys;
  r.list(keys, [&](Key& k) { walk(r, k); });
  // `short_` catches a stream that ended early; the position test catches words left over after
  // the last key.
  if (r.short_ || r.at != words.size())
    return std::unexpected(std::string("packed piano tables do not follow their layout"));
  auto tables = Tables::make(std::move(keys), reference);
  if (!tables) return std::unexpected("tables refused: " + std::string(vorn_dsp::message(tables.error())));
  return std::move(*tables);
}

}  // namespace vorn_instrument::piano_tables
