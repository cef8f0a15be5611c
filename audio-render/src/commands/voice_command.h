// The renderer's voice commands: what the voice session queues for one voice
// slot and the renderer applies on the audio thread, one small record per
// kind. Plain values copied through the command ring; the acknowledgement
// names the command (its slot, lease and kind), never repeats it.
//
// The steering kinds reuse the engine's commands (`vorn_dsp::VoiceCommand`,
// `vorn_dsp::RenderCommand`): the renderer adds only the slot's lease.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "base/src/track_index.h"
#include "dsp/engine/src/voice_command.h"
#include "dsp/voices/src/instrument_profile.h"
#include "dsp/blocks/src/piano/resources.h"
#include "instrument/src/compile/control_values.h"
#include "instrument/src/compile/hit_adjustments.h"

namespace vorn_audio_render::voice {

// A voice slot (1 to 96) and the session's lease on it: what every voice
// command names.
struct Address {
  std::uint32_t slot = 0;
  std::uint32_t owner = 0;
};

// A note of a built-in instrument on its own bus.
struct StartBuiltin {
  enum class Path : std::uint8_t { Compiled, Sampled };
  Address voice;
  vorn_base::TrackIndex track{};
  std::uint32_t instrument = 0;  // the built-in's number
  Path path = Path::Compiled;
  vorn_dsp::VoiceParams note{};
};

// A note of the built-in organ, which starts with its registration.
struct StartOrgan {
  Address voice;
  vorn_base::TrackIndex track{};
  std::uint32_t registration = 0;  // one of the organ's registrations
  bool first_key = false;          // the first key of the registration
  vorn_dsp::VoiceParams note{};
};

// A note of an installed plan on the plan's bus.
struct StartCustom {
  // A hit start adjusts the plan's percussion; a sampled one plays from the
  // sample bank.
  enum class Path : std::uint8_t { Compiled, Sampled, Hit };
  Address voice;
  vorn_base::TrackIndex track{};
  Path path = Path::Compiled;
  std::uint64_t plan_slot = 0;
  std::uint64_t plan_id = 0;
  vorn_dsp::VoiceParams note{};
  vorn_instrument::compile::ControlValues controls{};
  vorn_instrument::compile::percussion::HitAdjustments hit{};
};

// A pitch bend, with the piano samples the bent note now needs.
struct Bend {
  Address voice;
  double value = 0.0;
  std::array<std::optional<vorn_dsp::piano::resources::SampleToken>, 2> sources{};
};

// The release envelope from `time` (s) and `level` over `seconds`.
struct Release {
  Address voice;
  double time = 0.0;
  double level = 0.0;
  double seconds = 0.0;
};

// What the voice's control state machine asks of the voice.
struct Render {
  Address voice;
  vorn_dsp::RenderCommand command{vorn_dsp::render::EndVoiceNow{}};
};

using Command = std::variant<StartBuiltin, StartOrgan, StartCustom, Bend, Release, Render>;

// The command's kind, as its acknowledgement names it: the alternative's position.
enum class Kind : std::uint8_t { StartBuiltin, StartOrgan, StartCustom, Bend, Release, Render };

constexpr Kind kind_of(const Command& command) noexcept { return static_cast<Kind>(command.index()); }
static_assert(static_cast<std::size_t>(Kind::Render) + 1 == std::variant_size_v<Command>, "every kind has its name");
constexpr bool is_start(const Command& command) noexcept {
  return std::holds_alternative<StartBuiltin>(command) || std::holds_alternative<StartOrgan>(command) ||
         std::holds_alternative<StartCustom>(command);
}
constexpr Address address_of(const Command& command) noexcept {
  return std::visit([](const auto& c) { return c.voice; }, command);
}
// A start's note; none for the steering kinds.
constexpr vorn_dsp::VoiceParams* note_of(Command& command) noexcept {
  return std::visit(
      [](auto& c) -> vorn_dsp::VoiceParams* {
        if constexpr (requires { c.note; }) {
          return &c.note;
        } else {
          return nullptr;
        }
      },
      command);
}
constexpr const vorn_dsp::VoiceParams* note_of(const Command& command) noexcept {
  return std::visit(
      [](const auto& c) -> const vorn_dsp::VoiceParams* {
        if constexpr (requires { c.note; }) {
          return &c.note;
        } else {
          return nullptr;
        }
      },
      command);
}
// A start's track; track 0 for the steering kinds.
constexpr vorn_base::TrackIndex track_of(const Command& command) noexcept {
  return std::visit(
      [](const auto& c) -> vorn_base::TrackIndex {
        if constexpr (requires { c.track; }) {
          return c.track;
        } else {
          return {};
        }
      },
      command);
}

}  // namespace vorn_audio_render::voice
