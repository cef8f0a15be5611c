/*
 * Turns a looper command into a line of text for tracing. The variant's index picks the command's
 * name from a fixed table, and a visit over the variant then appends the fields of the few kinds
 * that have a branch; the others print as the bare name. Numbers go through append_number, which
 * handles NaN and infinity itself and marks whole values with a decimal point. The helpers append
 * to one string, so the order of the calls is the order of the text.
 */
#include "core/src/looper/debug_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>
#include <type_traits>

namespace vorn_core::looper {

namespace {

// Looked up by the variant's index, so a name must stand where its command is declared. A name too
// many fails to compile, but one too few leaves a null pointer at the end.
constexpr std::array<const char*, command_count> names = {
    "Tick",        "Record",       "RecordTargets", "Finish",       "Play",          "PlayAt",      "Stop",
    "Undo",        "Redo",         "Clear",         "Capture",      "Snapshot",      "Load",        "Arm",
    "Mute",        "Solo",         "ClearTrack",    "AddTrack",     "RemoveTrack",   "RenameTrack", "RemoveTrackAt",
    "Notes",       "Pass",         "Regions",       "Takes",        "ChooseTake",    "SetInstrument", "TrackInfo",
    "SetLoop",     "Quantize",     "SetLength",     "Locate",       "EditNote",      "EditNotes",   "DeleteNote",
    "DeleteNotes", "AddNote",      "BatchBegin",    "BatchEnd",     "SetCycle",      "RegionMove",  "RegionDelete",
    "RegionDuplicate", "RegionSplit", "RegionLoop", "RegionTrim",  "DeleteTake",    "SetKind",     "SetPunch",
    "SetSound",    "KeepPhrase",   "RegionsCopy",   "RegionsPaste", "Drum",          "DrumFill",    "Rack",
    "Volume",      "Query",        "Dispose"};

void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

}  // namespace

void append_number(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "inf" : "-inf";
    return;
  }
  // A double in its shortest form takes at most 24 characters, so the buffer suffices and ec needs
  // no check.
  std::array<char, 32> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  out += text;
  // 3 becomes 3.0, while 0.5 and 1e+30 stay as they are.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

const char* name(const Command& command) noexcept { return names[command.kind.index()]; }

std::string debug_text(const Command& command) {
  std::string out = name(command);
  std::visit(
      [&out](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, Command::Arm>) {
          out += " { track: ";
          append_number(out, kind.track);
          out += " }";
        } else if constexpr (std::is_same_v<K, Command::Mute> || std::is_same_v<K, Command::Solo>) {
          out += " { track: ";
          append_number(out, kind.track);
          out += ", on: ";
          append_bool(out, kind.on);
          out += " }";
        } else if constexpr (std::is_same_v<K, Command::SetLoop>) {
          out += " { on: ";
          append_bool(out, kind.on);
          out += " }";
        } else if constexpr (std::is_same_v<K, Command::Stop>) {
          out += " { notice: \"";
          out += kind.notice;
          out += "\" }";
        }
      },
      command.kind);
  return out;
}

}  // namespace vorn_core::looper
