// The sound page's picture: the characters on offer, the song's and tracks'
// sound settings, the fields each track's instrument brings, and the detailed
// description a sound action answers with. Written only; every key is always
// written, an absent value as null.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/loop_format/record.h"
#include "desktop-protocol/src/message/actions.h"
#include "desktop-protocol/src/state/landed.h"
#include "desktop-protocol/src/state/write.h"

namespace vorn_desktop_protocol::sound {

using vorn_desktop_protocol::SoundField;

// The four words of one field's axes from its two pole texts ("clean ↔ worn",
// "gentle ↔ pushed"): each side of the arrow trimmed, its first letter upper-cased.
std::array<std::string, 4> pole_words(std::string_view x_poles, std::string_view y_poles);

// Declared ahead because standard_poles returns it by value; a declaration may name an incomplete
// type. The full definition must still come before SoundState, which holds one as a member and
// calls standard_poles to initialize it.
struct SoundPoles;
// Clean, Worn, Gentle, Pushed and Close, Far, Small, Vast.
SoundPoles standard_poles();

struct SoundCharacter {
  std::string id;
  SoundField field = SoundField::Attitude;
  std::string name;
  std::string description;
  std::vector<std::string> words;
  // The braces set both numbers to 0, so a character whose axes were never filled in looks the
  // same as one placed at 0, 0.
  std::array<double, 2> axes{};
  bool builtin = false;
};
template <typename Writer>
void put(Writer& out, const SoundCharacter& r) {
  out.begin_object();
  write::member(out, "id", r.id);
  write::member(out, "field", r.field);
  write::member(out, "name", r.name);
  write::member(out, "description", r.description);
  write::member(out, "words", r.words);
  write::member(out, "axes", r.axes);
  write::member(out, "builtin", r.builtin);
  out.end_object();
}

// All three members are optional independently, so an instrument may bring one field and not the
// other. A default record is still written, as an object of three nulls.
struct InstrumentFields {
  std::optional<std::string> instrument;
  // The pair is absent or present as a whole; there is no state with only one coordinate.
  std::optional<std::array<double, 2>> attitude;
  std::optional<std::array<double, 2>> environment;
};
template <typename Writer>
void put(Writer& out, const InstrumentFields& r) {
  out.begin_object();
  write::member(out, "instrument", r.instrument);
  write::member(out, "attitude", r.attitude);
  write::member(out, "environment", r.environment);
  out.end_object();
}

struct SoundPoles {
  // pole_words returns its words in this order. If a pole text has no arrow, the whole text
  // becomes the word at 0 and the word at 1 is empty: "warm" gives "Warm" and "".
  std::array<std::string, 4> attitude{};  // x at 0, x at 1, y at 0, y at 1
  std::array<std::string, 4> environment{};
};
template <typename Writer>
void put(Writer& out, const SoundPoles& r) {
  out.begin_object();
  write::member(out, "attitude", r.attitude);
  write::member(out, "environment", r.environment);
  out.end_object();
}

// The fixed arrays always hold six entries, whereas `tracks` is a vector whose length nothing here
// enforces. Code that pairs them by index must make sure the vector is long enough.
struct SoundState {
  std::uint64_t revision = 0;
  std::vector<SoundCharacter> characters;
  // None is written as null, which keeps a song without a sound of its own apart from one whose
  // sound has default values.
  std::optional<vorn_core::loop_format::FieldSound> song;
  std::vector<vorn_core::loop_format::TrackSound> tracks;
  std::array<std::uint64_t, 6> layouts{};
  std::uint64_t song_layout = 0;
  std::optional<std::string> notice;
  // Each new state starts with the standard words, so a builder needs to touch this only to show
  // others. Building a state therefore creates eight strings even if they are replaced afterwards.
  SoundPoles poles = standard_poles();
  std::array<InstrumentFields, 6> instrument_fields{};
};
template <typename Writer>
void put(Writer& out, const SoundState& r) {
  out.begin_object();
  write::member(out, "revision", r.revision);
  write::member(out, "characters", r.characters);
  write::member(out, "song", r.song);
  write::member(out, "tracks", r.tracks);
  write::member(out, "layouts", r.layouts);
  write::member(out, "songLayout", r.song_layout);
  write::member(out, "notice", r.notice);
  write::member(out, "poles", r.poles);
  write::member(out, "instrumentFields", r.instrument_fields);
  out.end_object();
}

// One field as a sound action describes it. `character` and `name` may be null, but the
// description, the words and both coordinate pairs are always given.
struct SoundFieldView {
  SoundField field = SoundField::Attitude;
  std::optional<std::string> character;
  std::optional<std::string> name;
  std::string description;
  std::vector<std::string> words;
  std::array<double, 2> axes{};
  // Starts at 0, 0 just as `axes` does and is not copied from it, so both have to be filled in.
  std::array<double, 2> home{};
};
template <typename Writer>
void put(Writer& out, const SoundFieldView& r) {
  out.begin_object();
  write::member(out, "field", r.field);
  write::member(out, "character", r.character);
  write::member(out, "name", r.name);
  write::member(out, "description", r.description);
  write::member(out, "words", r.words);
  write::member(out, "axes", r.axes);
  write::member(out, "home", r.home);
  out.end_object();
}

// The record only carries values: `put` neither clamps `value` to `min` and `max` nor works out
// `overridden` from the two values. The builder has to keep them consistent.
struct SoundParameter {
  std::string id;  // field, block and parameter joined by dots
  SoundField field = SoundField::Attitude;
  std::string block;
  std::string block_type;
  // Optional because band 0 is a valid number and must not be confused with a parameter that has
  // no band.
  std::optional<std::uint64_t> band;
  std::string name;
  std::string unit;
  double min = 0;
  double max = 0;
  double default_value = 0;
  double value = 0;
  double field_value = 0;
  bool mapped = false;
  bool overridden = false;
};
template <typename Writer>
void put(Writer& out, const SoundParameter& r) {
  out.begin_object();
  write::member(out, "id", r.id);
  write::member(out, "field", r.field);
  write::member(out, "block", r.block);
  write::member(out, "blockType", r.block_type);
  write::member(out, "band", r.band);
  write::member(out, "name", r.name);
  write::member(out, "unit", r.unit);
  write::member(out, "min", r.min);
  write::member(out, "max", r.max);
  // The member is called default_value since `default` is a C++ keyword; the page still sees the
  // shorter key.
  write::member(out, "default", r.default_value);
  write::member(out, "value", r.value);
  write::member(out, "fieldValue", r.field_value);
  write::member(out, "mapped", r.mapped);
  write::member(out, "overridden", r.overridden);
  out.end_object();
}

struct SoundDescription {
  // A present 0 is a track number and goes out as 0, so code must test whether the optional is
  // set, not whether its value is nonzero.
  std::optional<std::uint8_t> track;  // none: the song-wide sound
  std::uint64_t revision = 0;
  std::uint64_t layout = 0;
  std::vector<SoundFieldView> fields;
  // One flat list for all fields. Each parameter repeats its `field`, which is what ties it to the
  // matching entry in `fields`.
  std::vector<SoundParameter> parameters;
};
template <typename Writer>
void put(Writer& out, const SoundDescription& r) {
  out.begin_object();
  write::member(out, "track", r.track);
  write::member(out, "revision", r.revision);
  write::member(out, "layout", r.layout);
  write::member(out, "fields", r.fields);
  write::member(out, "parameters", r.parameters);
  out.end_object();
}

}  // namespace vorn_desktop_protocol::sound
