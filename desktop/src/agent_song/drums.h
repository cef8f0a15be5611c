// The three drum tools of the live song endpoint: "get_song_drums" reads the
// captured song's drum machine and one pattern in full; "put_song_drums"
// builds a fresh pattern from a list of hits and places it in the song;
// "edit_song_drum_steps" moves, removes, inserts and changes hits of one
// pattern. The changing tools check everything first and then send exactly
// one drum edit with the captured revision, so the session refuses it when
// the song changed meanwhile; a refused call leaves the song as it was.
//
// Threads: the endpoint's server thread, inside the frame.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/json.h"
#include "base/src/result.h"
#include "core/src/drum_machine/model.h"
#include "desktop/src/agent_song/frame.h"
#include "native-window/src/session/captures.h"

namespace vorn_desktop::agent_song {

namespace text {
inline constexpr std::string_view invalid_slot = "Invalid drum slot.";
inline constexpr std::string_view invalid_pattern = "Invalid pattern: ";
inline constexpr std::string_view pattern_size =
    "Use 1\u201364 sixteenth-note steps and at least one hit within those steps.";
inline constexpr std::string_view empty_name = "The pattern name is empty.";
inline constexpr std::string_view invalid_start_bar = "Invalid starting bar.";
inline constexpr std::string_view no_room = "No available pattern slot or room in the drum arrangement.";
inline constexpr std::string_view no_drum_receipt = "No drum receipt. Read the song before retrying.";
inline constexpr std::string_view change_count = "Give 1\u2013768 step changes.";
inline constexpr std::string_view unknown_voice_or_step = "Unknown drum voice or step.";
inline constexpr std::string_view removal_modifies = "A removal cannot also move or modify a hit.";
inline constexpr std::string_view out_of_range = "A drum step field is outside its range.";
inline constexpr std::string_view nothing_to_remove = "There is no hit to remove.";
inline constexpr std::string_view nothing_given = "Give a field to set, a move_to step, or remove.";
inline constexpr std::string_view destination_taken = "The move destination is occupied or outside the lane.";
inline constexpr std::string_view nothing_to_move = "There is no hit to move.";
inline constexpr std::string_view outside_lane = "The new hit would be outside the lane.";
inline constexpr std::string_view no_editing_receipt = "No editing receipt. Read the song before retrying.";
}  // namespace text

// The fixed voice order lane indexes and "voice" members refer to.
inline constexpr std::array<std::string_view, 12> voice_names{"kick",       "rim",      "snare",   "clap",
                                                              "closed hat", "open hat", "low tom", "mid tom",
                                                              "high tom",   "crash",    "ride",    "percussion"};
inline constexpr std::size_t max_changes = 768;

// One hit of a placed pattern.
struct Hit {
  std::uint8_t voice = 0;
  std::uint8_t step = 0;
  std::optional<double> velocity;
  std::optional<std::int16_t> nudge;

  static vorn_base::Result<Hit> read(const vorn_base::json::Value& value);
};

// The pattern "put_song_drums" places.
struct InputPattern {
  std::uint8_t length = 0;
  std::vector<Hit> hits;
  std::optional<std::string> name;

  static vorn_base::Result<InputPattern> read(const vorn_base::json::Value& value);
};

// One entry of "changes".
struct StepEdit {
  std::uint8_t voice = 0;
  std::uint8_t step = 0;
  std::optional<std::uint8_t> move_to;
  std::optional<double> velocity;
  std::optional<std::int16_t> nudge;
  std::optional<std::uint8_t> probability;
  std::optional<std::uint8_t> ratchet;
  bool remove = false;

  static vorn_base::Result<StepEdit> read(const vorn_base::json::Value& value);
};

using Captured = vorn_native_window::session::CapturedMusic;

vorn_base::Result<vorn_base::json::Value> read_drums(const Captured& song, const vorn_base::json::Value& arguments);
vorn_base::Result<vorn_base::json::Value> put_drums(const Captured& song, const vorn_base::json::Value& arguments,
                                                    const Context& context, double bar = beats_per_bar);
vorn_base::Result<vorn_base::json::Value> edit_drums(const Captured& song, const vorn_base::json::Value& arguments,
                                                     const Context& context);

}  // namespace vorn_desktop::agent_song
