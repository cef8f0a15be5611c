// The drum pads' samples and the player's kits as the layers above the
// session read and change them, in records of their own: what each pad
// plays and which kits there are, the actions the page sends and the
// session's receipt of one. Converted once where the session meets the host
// (`convert/drum_samples.h`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/src/drum_machine/model.h"

namespace vorn_native_window::session {
struct Status;
}

namespace vorn_native_window::view::drum_samples {

inline constexpr std::size_t pad_count = 12;

namespace action {
struct SetPadSample {
  std::uint8_t voice = 0;
  std::filesystem::path path;
};
struct ClearPadSample {
  std::uint8_t voice = 0;
};
struct SaveKit {
  std::string name;
};
struct UpdateKit {
  std::string id;
};
struct LoadKit {
  std::string id;
};
struct RenameKit {
  std::string id;
  std::string name;
};
struct DeleteKit {
  std::string id;
};
struct AdoptKit {
  std::string name;
  vorn_core::drum_machine::KitSound sound;
};
}  // namespace action

using DrumSampleAction = std::variant<action::SetPadSample, action::ClearPadSample, action::SaveKit, action::UpdateKit,
                                      action::LoadKit, action::RenameKit, action::DeleteKit, action::AdoptKit>;

struct DrumSampleReceipt {
  std::optional<std::string> kit;  // the kit saved, updated, adopted or renamed
  std::uint64_t revision = 0;      // the loop's, after the action; 0 without a loop host
  bool existing = false;           // the adopted kit was there already

  friend bool operator==(const DrumSampleReceipt&, const DrumSampleReceipt&) = default;
};

struct PadSource {
  struct Synth {
    friend bool operator==(const Synth&, const Synth&) = default;
  };
  struct Sample {
    std::string name;
    bool missing = false;  // its slot failed
    bool loading = false;  // loading, loaded and not yet published, or not asked for yet
    friend bool operator==(const Sample&, const Sample&) = default;
  };
  std::variant<Synth, Sample> source;
  friend bool operator==(const PadSource&, const PadSource&) = default;
};

struct KitEntry {
  std::string id;
  std::string name;
  bool user = false;
  friend bool operator==(const KitEntry&, const KitEntry&) = default;
};

struct DrumSampleSnapshot {
  std::array<PadSource, pad_count> pads;
  std::vector<std::uint8_t> importing;  // voices of imports in flight, in order
  std::optional<std::string> notice;
  std::vector<KitEntry> kits;
  friend bool operator==(const DrumSampleSnapshot&, const DrumSampleSnapshot&) = default;
};

// None while the status carries no host view.
std::optional<DrumSampleSnapshot> drum_samples_of(const session::Status& status);

}  // namespace vorn_native_window::view::drum_samples
