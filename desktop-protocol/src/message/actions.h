// The small records the page nests inside its messages: the drum sample and
// sound field actions, the sound field and audio source names, and the guard
// a loop load carries. Each reads from an object (the actions tagged by
// "kind") or from an array (the tag first, then the fields in row order), the
// one rule every record the page sends follows. A field absent or null where
// it is optional is not given; no field has any other default.
//
// Pure; reading allocates only the record and the error text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/src/json.h"
#include "base/src/result.h"

namespace vorn_desktop_protocol {

enum class SoundField : std::uint8_t { Attitude, Environment };
enum class AudioSource : std::uint8_t { Mono1, Mono2, Stereo };

std::string_view text(SoundField field) noexcept;
std::string_view text(AudioSource source) noexcept;
vorn_base::Result<SoundField> read_sound_field(const vorn_base::json::Value& value);
vorn_base::Result<AudioSource> read_audio_source(const vorn_base::json::Value& value);

template <typename Writer>
void put(Writer& out, SoundField field) {
  out.string(text(field));
}
template <typename Writer>
void put(Writer& out, AudioSource source) {
  out.string(text(source));
}

struct DrumSampleAction {
  struct SetPadSample {
    std::uint8_t voice = 0;
    std::string path;
    friend bool operator==(const SetPadSample&, const SetPadSample&) = default;
  };
  struct ClearPadSample {
    std::uint8_t voice = 0;
    friend bool operator==(const ClearPadSample&, const ClearPadSample&) = default;
  };
  struct SaveKit {
    std::string name;
    friend bool operator==(const SaveKit&, const SaveKit&) = default;
  };
  struct UpdateKit {
    std::string id;
    friend bool operator==(const UpdateKit&, const UpdateKit&) = default;
  };
  struct LoadKit {
    std::string id;
    friend bool operator==(const LoadKit&, const LoadKit&) = default;
  };
  struct RenameKit {
    std::string id;
    std::string name;
    friend bool operator==(const RenameKit&, const RenameKit&) = default;
  };
  struct DeleteKit {
    std::string id;
    friend bool operator==(const DeleteKit&, const DeleteKit&) = default;
  };
  std::variant<SetPadSample, ClearPadSample, SaveKit, UpdateKit, LoadKit, RenameKit, DeleteKit> kind;
  friend bool operator==(const DrumSampleAction&, const DrumSampleAction&) = default;

  static vorn_base::Result<DrumSampleAction> read(const vorn_base::json::Value& value);
};

struct SoundAction {
  // No track addresses the song as a whole.
  struct Choose {
    std::optional<std::uint8_t> track;
    SoundField field = SoundField::Attitude;
    std::optional<std::string> character;
    friend bool operator==(const Choose&, const Choose&) = default;
  };
  struct Own {
    std::uint8_t track = 0;
    SoundField field = SoundField::Attitude;
    friend bool operator==(const Own&, const Own&) = default;
  };
  struct Axes {
    std::optional<std::uint8_t> track;
    SoundField field = SoundField::Attitude;
    double x = 0;
    double y = 0;
    friend bool operator==(const Axes&, const Axes&) = default;
  };
  struct Set {
    std::optional<std::uint8_t> track;
    std::string id;
    double value = 0;
    friend bool operator==(const Set&, const Set&) = default;
  };
  struct Reset {
    std::optional<std::uint8_t> track;
    std::optional<std::string> id;
    std::optional<SoundField> field;
    friend bool operator==(const Reset&, const Reset&) = default;
  };
  struct Describe {
    std::optional<std::uint8_t> track;
    friend bool operator==(const Describe&, const Describe&) = default;
  };
  struct Controls {
    std::uint8_t track = 0;
    std::map<std::string, double> values;  // by control id
    friend bool operator==(const Controls&, const Controls&) = default;
  };
  std::variant<Choose, Own, Axes, Set, Reset, Describe, Controls> kind;
  friend bool operator==(const SoundAction&, const SoundAction&) = default;

  static vorn_base::Result<SoundAction> read(const vorn_base::json::Value& value);
};

// The revisions a loop load was based on; the host checks both before it loads.
struct LoopLoadGuard {
  std::uint64_t revision = 0;
  std::uint64_t settings_revision = 0;
  friend bool operator==(const LoopLoadGuard&, const LoopLoadGuard&) = default;

  static vorn_base::Result<LoopLoadGuard> read(const vorn_base::json::Value& value);
};

}  // namespace vorn_desktop_protocol
