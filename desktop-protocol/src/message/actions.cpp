/*
 * Reads the page's drum sample and sound commands into tagged actions, along with two enumerations
 * and the guard for loading a loop. For an action, read::tagged yields the kind's index and where
 * its fields start. The switch on that index picks the struct and its field names, and variant_of
 * fills the struct and wraps it in the action. The kind table, the member table and the switch
 * cases must therefore share one order. A value that fails to read gives an error instead of a
 * partly filled action.
 */
#include "desktop-protocol/src/message/actions.h"

#include <array>

#include "desktop-protocol/src/message/read.h"

namespace vorn_desktop_protocol {
namespace json = vorn_base::json;
namespace strict = vorn_core::strict;
using json::Value;
using strict::Fields;
using strict::Read;
using namespace std::string_view_literals;

namespace {

// These two tables follow the enumerators of SoundField and AudioSource: text() indexes them by
// the enumerator, and the readers cast the found index back.
constexpr std::array sound_fields{"attitude"sv, "environment"sv};
constexpr std::array audio_sources{"mono1"sv, "mono2"sv, "stereo"sv};

// Runs row for row with drum_members and the cases in DrumSampleAction::read: "updateKit" is 3, is
// called UpdateKit in error text and is read by case 3.
constexpr std::array drum_kinds{"setPadSample"sv, "clearPadSample"sv, "saveKit"sv,  "updateKit"sv,
                                "loadKit"sv,      "renameKit"sv,      "deleteKit"sv};
constexpr std::array drum_members{"SetPadSample"sv, "ClearPadSample"sv, "SaveKit"sv,  "UpdateKit"sv,
                                  "LoadKit"sv,      "RenameKit"sv,      "DeleteKit"sv};
// Paired in the same way with sound_members and SoundAction::read, where "describe" is 5 and
// "controls", the last, falls to the default case.
constexpr std::array sound_kinds{"choose"sv, "own"sv, "axes"sv, "set"sv, "reset"sv, "describe"sv, "controls"sv};
constexpr std::array sound_members{"Choose"sv, "Own"sv, "Axes"sv, "Set"sv, "Reset"sv, "Describe"sv, "Controls"sv};

using N1 = std::array<std::string_view, 1>;
using N2 = std::array<std::string_view, 2>;
using N3 = std::array<std::string_view, 3>;
using N4 = std::array<std::string_view, 4>;

// One variant of a tagged action: its fields after the "kind" key or the tag.
template <typename Union, typename T, std::size_t N, typename Fill>
Read<Union> variant_of(const Value& v, std::size_t first, std::string_view what,
                       const std::array<std::string_view, N>& names, Fill fill) {
  // A record that fails to read returns here, before a Union is built. The names' order matters,
  // since fill asks for fields by their position in it.
  VORN_TRY(c, read::record_of<T>(v, first, names, what, "kind", fill));
  return Union{std::move(c)};
}

// Accepts any key, as the names are not compared with a list of controls; that is left to the user
// of the map. One number that fails to read rejects the whole map, and an empty object gives an
// empty map.
Read<std::map<std::string, double>> control_values(const Value& v) {
  if (!json::is_object(v)) return std::unexpected(strict::invalid_type(v, "a map"));
  std::map<std::string, double> out;
  for (const auto& [key, number] : v.items()) {
    VORN_TRY(n, read::finite(number, key));
    out.emplace(key, n);
  }
  return out;
}

}  // namespace

std::string_view text(SoundField field) noexcept { return sound_fields[static_cast<std::size_t>(field)]; }
std::string_view text(AudioSource source) noexcept { return audio_sources[static_cast<std::size_t>(source)]; }

Read<SoundField> read_sound_field(const Value& value) {
  VORN_TRY(i, read::enumeration(value, sound_fields));
  return static_cast<SoundField>(i);
}

Read<AudioSource> read_audio_source(const Value& value) {
  VORN_TRY(i, read::enumeration(value, audio_sources));
  return static_cast<AudioSource>(i);
}

Read<DrumSampleAction> DrumSampleAction::read(const Value& value) {
  VORN_TRY(t, read::tagged(value, "kind", drum_kinds, "DrumSampleAction"));
  using A = DrumSampleAction;
  // Names the variant for error text, so "saveKit" gives "struct variant
  // DrumSampleAction::SaveKit". It is a local string because variant_of takes only a view of it,
  // which must stay valid through the call.
  const std::string what = "struct variant DrumSampleAction::" + std::string(drum_members[t.variant]);
  // Generic in the struct so that UpdateKit, LoadKit and DeleteKit can share it; it needs "id" to
  // be the first name in each list.
  const auto id_only = [](Fields& f, auto& c) { c.id = f.required<std::string>(0, strict::string); };
  switch (t.variant) {
    case 0:
      return variant_of<A, A::SetPadSample>(value, t.first, what, N2{"voice", "path"},
                                            [](Fields& f, A::SetPadSample& c) {
                                              c.voice = f.required<std::uint8_t>(0, strict::u8);
                                              c.path = f.required<std::string>(1, strict::string);
                                            });
    case 1:
      return variant_of<A, A::ClearPadSample>(value, t.first, what, N1{"voice"}, [](Fields& f, A::ClearPadSample& c) {
        c.voice = f.required<std::uint8_t>(0, strict::u8);
      });
    case 2:
      return variant_of<A, A::SaveKit>(value, t.first, what, N1{"name"}, [](Fields& f, A::SaveKit& c) {
        c.name = f.required<std::string>(0, strict::string);
      });
    case 3:
      return variant_of<A, A::UpdateKit>(value, t.first, what, N1{"id"}, id_only);
    case 4:
      return variant_of<A, A::LoadKit>(value, t.first, what, N1{"id"}, id_only);
    case 5:
      return variant_of<A, A::RenameKit>(value, t.first, what, N2{"id", "name"}, [](Fields& f, A::RenameKit& c) {
        c.id = f.required<std::string>(0, strict::string);
        c.name = f.required<std::string>(1, strict::string);
      });
    // Index 6, "deleteKit". A kind added to the tables needs a case of its own above, or it would
    // be read as a deletion.
    default:
      return variant_of<A, A::DeleteKit>(value, t.first, what, N1{"id"}, id_only);
  }
}

Read<SoundAction> SoundAction::read(const Value& value) {
  VORN_TRY(t, read::tagged(value, "kind", sound_kinds, "SoundAction"));
  using A = SoundAction;
  const std::string what = "struct variant SoundAction::" + std::string(sound_members[t.variant]);
  // Shared by the variants whose track may be left out; it relies on "track" being the first name
  // in their lists. Own and Controls require a track and read it themselves.
  const auto track = [](Fields& f) { return f.optional<std::uint8_t>(0, strict::u8); };
  switch (t.variant) {
    case 0:
      return variant_of<A, A::Choose>(value, t.first, what, N3{"track", "field", "character"},
                                      [&](Fields& f, A::Choose& c) {
                                        c.track = track(f);
                                        c.field = f.required<SoundField>(1, read_sound_field);
                                        c.character = f.optional<std::string>(2, strict::string);
                                      });
    case 1:
      return variant_of<A, A::Own>(value, t.first, what, N2{"track", "field"}, [](Fields& f, A::Own& c) {
        c.track = f.required<std::uint8_t>(0, strict::u8);
        c.field = f.required<SoundField>(1, read_sound_field);
      });
    case 2:
      return variant_of<A, A::Axes>(value, t.first, what, N4{"track", "field", "x", "y"}, [&](Fields& f, A::Axes& c) {
        c.track = track(f);
        c.field = f.required<SoundField>(1, read_sound_field);
        // finite_at makes a reader that carries the field's name, as required passes a reader
        // nothing but the value.
        c.x = f.required<double>(2, read::finite_at("x"));
        c.y = f.required<double>(3, read::finite_at("y"));
      });
    case 3:
      return variant_of<A, A::Set>(value, t.first, what, N3{"track", "id", "value"}, [&](Fields& f, A::Set& c) {
        c.track = track(f);
        c.id = f.required<std::string>(1, strict::string);
        c.value = f.required<double>(2, read::finite_at("value"));
      });
    case 4:
      // All three fields are optional, so a bare {"kind":"reset"} is accepted and its reach is for
      // the handler to settle. Here "field" is position 2, not 1 as in Choose, Own and Axes.
      return variant_of<A, A::Reset>(value, t.first, what, N3{"track", "id", "field"}, [&](Fields& f, A::Reset& c) {
        c.track = track(f);
        c.id = f.optional<std::string>(1, strict::string);
        c.field = f.optional<SoundField>(2, read_sound_field);
      });
    case 5:
      return variant_of<A, A::Describe>(value, t.first, what, N1{"track"},
                                        [&](Fields& f, A::Describe& c) { c.track = track(f); });
    default:
      return variant_of<A, A::Controls>(value, t.first, what, N2{"track", "values"}, [](Fields& f, A::Controls& c) {
        c.track = f.required<std::uint8_t>(0, strict::u8);
        // The nested object is read by control_values, so an error in one of its numbers fails the
        // whole action.
        c.values = f.required<std::map<std::string, double>>(1, control_values);
      });
  }
}

Read<LoopLoadGuard> LoopLoadGuard::read(const Value& value) {
  // The guard has no kind, so its fields start at 0 and the tag name is empty: as an array, [12,
  // 5] gives revision 12 and settings revision 5. Both are required.
  if (!json::is_object(value) && !json::is_array(value)) {
    return std::unexpected(strict::invalid_type(value, "struct LoopLoadGuard"));
  }
  return read::record_of<LoopLoadGuard>(value, 0, N2{"revision", "settingsRevision"}, "struct LoopLoadGuard", "",
                                        [](Fields& f, LoopLoadGuard& g) {
                                          g.revision = f.required<std::uint64_t>(0, strict::u64);
                                          g.settings_revision = f.required<std::uint64_t>(1, strict::u64);
                                        });
}

}  // namespace vorn_desktop_protocol
