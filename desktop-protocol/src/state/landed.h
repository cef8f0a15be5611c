// The records of other components that the page's records carry, each
// through its own writers: the looper's records stream through their own
// `put`; where a record has a text writer and a value writer, each output
// takes the form made for it; where it has one form only, the other is made
// from it (a value dumped, or a text parsed back).
#pragma once

#include <string>

#include "base/src/json.h"
#include "core/src/chords/records.h"
#include "core/src/drum_machine/document.h"
#include "core/src/drum_machine/model.h"
#include "core/src/loop_format/record.h"
#include "core/src/loop_format/write.h"
#include "core/src/looper/publication.h"
#include "core/src/looper/records.h"
#include "core/src/midi_input/records.h"
#include "core/src/midi_input/write.h"
#include "core/src/rack/view.h"
#include "core/src/recall/records.h"
#include "desktop-protocol/src/state/write.h"

namespace vorn_core::loop_format {
template <typename Writer, typename T>
requires requires(std::string& s, const T& t) {
  write_text(s, t);
  to_value(t);
}
void put(Writer& out, const T& record) {
  vorn_desktop_protocol::write::landed(
      out, [&](std::string& s) { write_text(s, record); }, [&] { return to_value(record); });
}
}  // namespace vorn_core::loop_format

namespace vorn_core::rack {
template <typename Writer>
void put(Writer& out, const RackState& state) {
  vorn_desktop_protocol::write::landed(
      out, [&](std::string& s) { write_text(s, state); }, [&] { return to_value(state); });
}
}  // namespace vorn_core::rack

namespace vorn_core::drum_machine {
template <typename Writer>
void put(Writer& out, const DrumMachine& machine) {
  vorn_desktop_protocol::write::landed(
      out, [&](std::string& s) { write_text(s, &machine); }, [&] { return write_value(&machine); });
}
}  // namespace vorn_core::drum_machine

namespace vorn_core::recall {
template <typename Writer>
void put(Writer& out, const RecallView& view) {
  vorn_desktop_protocol::write::landed(
      out, [&](std::string& s) { s += write_view(view); }, [&] { return to_json(view); });
}
}  // namespace vorn_core::recall

namespace vorn_desktop_protocol::write {
// A record whose one form is text: its value is that text read back.
template <typename Writer, typename Text>
void text_only(Writer& out, Text&& text) {
  landed(
      out, [&](std::string& s) { s += text(); }, [&] { return *vorn_base::json::parse(text()); });
}
}  // namespace vorn_desktop_protocol::write


namespace vorn_core::chords {
template <typename Writer>
void put(Writer& out, const Readout& readout) {
  vorn_desktop_protocol::write::text_only(out, [&] { return write_readout(readout); });
}
}  // namespace vorn_core::chords
