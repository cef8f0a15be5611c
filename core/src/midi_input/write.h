// The JSON forms of the MIDI input records, one `put` per record over either
// of base's writers, so a page reply streams its text with no value built and
// the value form is that text's reading.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "base/src/saturate.h"
#include "core/src/midi_input/records.h"

namespace vorn_core::midi_input {

namespace write_detail {
// Overload set for the event visitor at the end of this header; std::visit picks the lambda by the
// type the variant holds.
template <class... F>
struct Visit : F... {
  using F::operator()...;
};

// A held number as the page shows it: truncated into 0..255, 0 for NaN.
inline std::uint64_t shown(double v) { return vorn_base::to_u8(v); }
}  // namespace write_detail

// W is a writer with these calls, such as the text and value writers used in records.cpp. Each key
// must be followed by exactly one value, and the order of the calls is the order of the members.
template <class W>
void put(W& w, const NativeDevice& d) {
  w.begin_object();
  w.key("id");
  w.string(d.id);
  w.key("name");
  w.string(d.name);
  w.end_object();
}

namespace write_detail {
// Called just after a key, so it has to write a value in both cases; writing nothing for an absent
// device would leave that key bare.
template <class W>
void put_optional(W& w, const std::optional<NativeDevice>& d) {
  if (d) {
    put(w, *d);
  } else {
    w.null();
  }
}
}  // namespace write_detail

// The keys must match `configuration_keys` in records.cpp, or a configuration written here could
// not be read back: the reader refuses unknown ones.
template <class W>
void put(W& w, const NativeConfiguration& c) {
  w.begin_object();
  w.key("root");
  w.unsigned_integer(c.root);
  w.key("scale");
  w.unsigned_integer(c.scale);
  w.key("inKey");
  w.boolean(c.in_key);
  w.key("channel");
  if (c.channel) {
    w.unsigned_integer(*c.channel);
  } else {
    w.null();
  }
  w.end_object();
}

template <class W>
void put(W& w, const NativeState& s) {
  w.begin_object();
  w.key("enabled");
  w.boolean(s.enabled);
  w.key("input");
  write_detail::put_optional(w, s.input);
  w.key("chosen");
  write_detail::put_optional(w, s.chosen);
  w.key("devices");
  w.begin_array();
  for (const auto& d : s.devices) put(w, d);
  w.end_array();
  w.key("configuration");
  put(w, s.configuration);
  w.key("status");
  w.string(s.status);
  w.key("held");
  w.begin_array();
  // An entry becomes a pair, raw key first and sounding note second: {60.0, 64.0} is written as 60
  // and 64. NaN becomes 0 here, unlike `wheel`, which goes out through `number` and keeps its
  // fraction.
  for (const auto& h : s.held) {
    w.begin_array();
    w.unsigned_integer(write_detail::shown(h[0]));
    w.unsigned_integer(write_detail::shown(h[1]));
    w.end_array();
  }
  w.end_array();
  w.key("pedalled");
  w.begin_array();
  for (double p : s.pedalled) w.unsigned_integer(write_detail::shown(p));
  w.end_array();
  w.key("sustain");
  w.boolean(s.sustain);
  w.key("wheel");
  w.number(s.wheel);
  w.key("messages");
  // Written as an integer and not through `number`: a double cannot hold every whole number above
  // 2^53, and this counter runs to 2^64 - 1.
  w.unsigned_integer(s.messages);
  w.key("overflows");
  w.unsigned_integer(s.overflows);
  w.key("error");
  if (s.error) {
    w.string(*s.error);
  } else {
    w.null();
  }
  w.end_object();
}

// One flat object per event: "type" names the kind and the members of that kind follow it. The
// object is opened and closed here, so the lambdas add only their own part.
template <class W>
void put(W& w, const NativeEvent& e) {
  w.begin_object();
  w.key("type");
  // The "type" key is already written and waits for its value, so each lambda must begin with the
  // kind's string before it writes a key.
  std::visit(write_detail::Visit{
                 [&](const event::Press& p) {
                   w.string("press");
                   w.key("midi");
                   w.number(p.midi);
                   w.key("velocity");
                   w.number(p.velocity);
                 },
                 [&](const event::Release& r) {
                   w.string("release");
                   w.key("midi");
                   w.number(r.midi);
                 },
                 [&](const event::KeyUp& k) {
                   w.string("keyUp");
                   w.key("midi");
                   w.number(k.midi);
                 },
                 [&](const event::Pedal& p) {
                   w.string("pedal");
                   w.key("value");
                   w.number(p.value);
                 },
                 [&](const event::Bend& b) {
                   w.string("bend");
                   w.key("midi");
                   w.number(b.midi);
                   w.key("semitones");
                   w.number(b.semitones);
                 },
                 [&](const event::Control& c) {
                   w.string("control");
                   w.key("program");
                   w.boolean(c.program);
                   w.key("number");
                   w.number(c.number);
                   w.key("value");
                   w.number(c.value);
                   w.key("channel");
                   w.number(c.channel);
                 },
             },
             e);
  w.end_object();
}

}  // namespace vorn_core::midi_input
