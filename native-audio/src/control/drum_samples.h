// The host side of drum pad samples and user kits: the page's drum sample
// actions, each pad sample import on a thread of its own, the load of every
// stored sample the loop's drum machine refers to on loader threads, the
// publication of loaded samples into the renderer's sample store (shared
// with the piano samples) and their retirement once no pad wants them.
//
// All state lives on the control thread. The "vorn-drum-import" and
// "vorn-drum-sample" threads are detached; each reads and writes files only
// and hands back exactly one value through a one-slot reply, which the
// control tick polls without waiting. A thread that ends without answering
// closes its slot, which the host reads as a vanished thread. The slot's
// shared state outlives a host destroyed while a thread still runs.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/src/result.h"
#include "core/src/drum_machine/model.h"
#include "dsp/blocks/src/piano/resources.h"
#include "dsp/blocks/src/sample.h"
#include "native-audio/src/drum_sample/kits.h"
#include "native-audio/src/drum_sample/samples.h"
#include "platform/src/reply.h"

namespace vorn_native_audio::control::drum_samples {

using vorn_dsp::piano::resources::SampleToken;
using ImportResult = vorn_base::Result<drum_sample::Imported, std::string>;
using LoadResult = vorn_base::Result<vorn_dsp::sample::Pcm, std::string>;

inline constexpr std::size_t pad_count = 12;
inline constexpr const char* vanished = "The sample could not be read.";

struct Import {
  vorn_platform::ReplyReceiver<ImportResult> result;
  std::uint8_t voice = 0;
};

namespace slot {
struct Loading {
  vorn_platform::ReplyReceiver<LoadResult> result;
};
struct Decoded {
  vorn_dsp::sample::Pcm pcm;
};
struct Ready {
  SampleToken token;
};
struct Failed {
  std::string text;  // pads of this sample play the kit's synthesized sound
};
}  // namespace slot

using Slot = std::variant<slot::Loading, slot::Decoded, slot::Ready, slot::Failed>;

struct DrumSamples {
  std::vector<drum_sample::UserKit> kits;  // as last listed
  std::vector<Import> imports;             // in flight
  std::vector<SampleToken> retiring;
  std::vector<SampleToken> published;
  std::optional<std::filesystem::path> store;
  std::optional<std::filesystem::path> kit_directory;
  std::optional<std::string> notice;
  std::map<std::string, Slot, std::less<>> slots;  // by sample hash
  std::set<std::string, std::less<>> reported;     // failures already announced
};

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

// The notice of an import cut to the pad's length.
std::string trimmed_notice(std::string_view name);

}  // namespace vorn_native_audio::control::drum_samples
