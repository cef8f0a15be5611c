// The song list's progress and the drum machine with its kits and pad
// samples, as the page reads them. Written only; every key is always written,
// an absent value as null.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/drum_machine/model.h"
#include "desktop-protocol/src/exports/progress.h"
#include "desktop-protocol/src/state/landed.h"
#include "desktop-protocol/src/state/write.h"

namespace vorn_desktop_protocol {

// Each value is an index into the five words of text() below, so both lists must change together:
// Swapped is 2 and gives "swapped".
enum class SongStep : std::uint8_t { Saving, Prepared, Swapped, Loading, Loaded };
inline std::string_view text(SongStep v) noexcept {
  constexpr std::array<std::string_view, 5> texts{"saving", "prepared", "swapped", "loading", "loaded"};
  return texts[static_cast<std::size_t>(v)];
}
template <typename Writer>
void put(Writer& out, SongStep v) {
  out.string(text(v));
}

struct SongOpening {
  std::string from;
  std::string to;
  SongStep step = SongStep::Saving;
};
template <typename Writer>
void put(Writer& out, const SongOpening& r) {
  out.begin_object();
  write::member(out, "from", r.from);
  write::member(out, "to", r.to);
  write::member(out, "step", r.step);
  out.end_object();
}

struct SongsState {
  // The optional tells "no song is being opened" from an opening at its first step, since
  // SongOpening itself starts at Saving.
  std::optional<SongOpening> opening;
  bool exporting = false;
  std::optional<exports::ExportProgress> export_progress;
  std::optional<exports::ExportEnded> ended;
  bool export_window = false;
  std::uint32_t files_waiting = 0;
  std::uint32_t instruments_waiting = 0;
};
template <typename Writer>
void put(Writer& out, const SongsState& r) {
  out.begin_object();
  write::member(out, "opening", r.opening);
  write::member(out, "exporting", r.exporting);
  // export is a keyword in C++, so the member is export_progress while the page reads export.
  write::member(out, "export", r.export_progress);
  write::member(out, "ended", r.ended);
  write::member(out, "exportWindow", r.export_window);
  write::member(out, "filesWaiting", r.files_waiting);
  write::member(out, "instrumentsWaiting", r.instruments_waiting);
  out.end_object();
}

struct DrumKit {
  std::string id;
  std::string name;
  bool user = false;
};
template <typename Writer>
void put(Writer& out, const DrumKit& r) {
  out.begin_object();
  write::member(out, "id", r.id);
  write::member(out, "name", r.name);
  write::member(out, "user", r.user);
  out.end_object();
}

struct DrumState {
  std::uint64_t revision = 0;
  // Optional within the record: without a machine, revision and kitChanged still reach the page
  // beside a null.
  std::optional<vorn_core::drum_machine::DrumMachine> machine;  // in the form the song stores it
  bool kit_changed = false;
};
template <typename Writer>
void put(Writer& out, const DrumState& r) {
  out.begin_object();
  write::member(out, "revision", r.revision);
  write::member(out, "machine", r.machine);
  write::member(out, "kitChanged", r.kit_changed);
  out.end_object();
}

// What one pad plays: its synthesized voice, or a sample.
struct DrumPadSource {
  // Carries no data; as the first alternative of the variant it is also what a default-constructed
  // DrumPadSource holds.
  struct Synth {};
  struct Sample {
    std::string name;
    bool missing = false;
    bool loading = false;
  };
  std::variant<Synth, Sample> kind;
};
template <typename Writer>
void put(Writer& out, const DrumPadSource& pad) {
  out.begin_object();
  // The key is written before the branch, so each branch must give its value first, before any
  // further member.
  out.key("kind");
  // get_if gives a null pointer when the variant holds Synth, which leads to the else branch.
  if (const auto* s = std::get_if<DrumPadSource::Sample>(&pad.kind)) {
    out.string("sample");
    write::member(out, "name", s->name);
    write::member(out, "missing", s->missing);
    write::member(out, "loading", s->loading);
  } else {
    // A synth pad is just {"kind":"synth"}; a sample adds its own keys, as in
    // {"kind":"sample","name":"clap","missing":false,"loading":true}.
    out.string("synth");
  }
  out.end_object();
}

struct DrumSamplesState {
  // An element holds no pad number, so its place is what identifies the pad: leaving one out would
  // shift all later pads.
  std::vector<DrumPadSource> pads;  // in pad order
  std::vector<std::uint8_t> importing;
  std::optional<std::string> notice;
};
template <typename Writer>
void put(Writer& out, const DrumSamplesState& r) {
  out.begin_object();
  write::member(out, "pads", r.pads);
  write::member(out, "importing", r.importing);
  write::member(out, "notice", r.notice);
  out.end_object();
}

}  // namespace vorn_desktop_protocol
