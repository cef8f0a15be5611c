// What is playing and how, as the page reads it: the music settings and
// piano preparation, the click, the looper's transport and the page's view of
// the loop (not the stored loop document, which it carries whole). Every key
// is always written; an absent value is null.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json.h"
#include "core/src/loop_format/record.h"
#include "core/src/looper/records.h"
#include "core/src/music_settings/music_settings.h"
#include "desktop-protocol/src/state/landed.h"
#include "desktop-protocol/src/state/write.h"

namespace vorn_desktop_protocol {

struct PianoState {
  std::uint64_t queued = 0;
  std::uint64_t preparing = 0;
  std::uint64_t cached = 0;
  std::uint64_t pending = 0;
  std::uint64_t loaded = 0;
  std::optional<std::string> error;
};

struct MusicState {
  bool initialized = false;
  std::uint64_t revision = 0;
  std::string instrument = "piano";  // a custom instrument's id or a built-in's name
  std::optional<vorn_base::json::Value> preferences;
  PianoState piano;
  vorn_base::json::Value scene;  // null when the host holds none
  std::uint64_t scene_opened = 0;
};

// The settings as the page's preferences: the object an empty merge gives,
// without the keys the transport and click records carry; none when the
// settings give no object.
std::optional<vorn_base::json::Value> preferences_of(const vorn_core::music_settings::MusicSettings& settings);

enum class ClickMode : std::uint8_t { Off, Armed, Sounding };
std::string_view text(ClickMode mode) noexcept;

struct ClickState {
  bool enabled = false;
  ClickMode state = ClickMode::Off;
  std::optional<double> beat;
  std::uint8_t count_in = 0;
};

struct TransportState {
  vorn_core::looper::Publication state;
  double position = 0;  // beats
  double tempo = 0;     // beats per minute
  std::vector<vorn_core::looper::DrawnNote> pass;
  bool can_undo = false;
  bool can_redo = false;
  std::uint32_t answered = 0;  // the highest "loop" ticket taken
};

inline constexpr std::size_t loop_tracks = 6;

struct LoopData {
  std::uint64_t revision = 0;
  std::vector<vorn_core::looper::DrawnNote> notes;
  std::vector<vorn_core::looper::Region> regions;
  std::array<std::vector<vorn_core::looper::TakeGroup>, loop_tracks> takes;
  std::vector<std::optional<std::string>> instruments;
  std::array<double, loop_tracks> quantize{};
  std::optional<vorn_core::loop_format::LoopData> document;
};

template <typename Writer>
void put(Writer& out, const PianoState& p) {
  out.begin_object();
  write::member(out, "queued", p.queued);
  write::member(out, "preparing", p.preparing);
  write::member(out, "cached", p.cached);
  write::member(out, "pending", p.pending);
  write::member(out, "loaded", p.loaded);
  write::member(out, "error", p.error);
  out.end_object();
}

template <typename Writer>
void put(Writer& out, const MusicState& m) {
  out.begin_object();
  write::member(out, "initialized", m.initialized);
  write::member(out, "revision", m.revision);
  write::member(out, "instrument", m.instrument);
  out.key("preferences");
  if (m.preferences) {
    out.value(*m.preferences);
  } else {
    out.null();
  }
  write::member(out, "piano", m.piano);
  out.key("scene");
  out.value(m.scene);
  write::member(out, "sceneOpened", m.scene_opened);
  out.end_object();
}

template <typename Writer>
void put(Writer& out, ClickMode mode) {
  out.string(text(mode));
}

template <typename Writer>
void put(Writer& out, const ClickState& c) {
  out.begin_object();
  write::member(out, "enabled", c.enabled);
  write::member(out, "state", c.state);
  write::member(out, "beat", c.beat);
  write::member(out, "countIn", c.count_in);
  out.end_object();
}

template <typename Writer>
void put(Writer& out, const TransportState& t) {
  out.begin_object();
  write::member(out, "state", t.state);
  write::member(out, "position", t.position);
  write::member(out, "tempo", t.tempo);
  write::member(out, "pass", t.pass);
  write::member(out, "canUndo", t.can_undo);
  write::member(out, "canRedo", t.can_redo);
  write::member(out, "answered", t.answered);
  out.end_object();
}

template <typename Writer>
void put(Writer& out, const LoopData& l) {
  out.begin_object();
  write::member(out, "revision", l.revision);
  write::member(out, "notes", l.notes);
  write::member(out, "regions", l.regions);
  out.key("takes");
  out.begin_array();
  for (const auto& groups : l.takes) write::scalar(out, groups);
  out.end_array();
  write::member(out, "instruments", l.instruments);
  out.key("quantize");
  out.begin_array();
  for (const double q : l.quantize) out.number(q);
  out.end_array();
  write::member(out, "document", l.document);
  out.end_object();
}

}  // namespace vorn_desktop_protocol
