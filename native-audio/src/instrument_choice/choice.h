// What plays the live player or a looper track: a built-in engine
// instrument or an instrument of the custom set, by id. A record of its own
// so that the library, below the host, reads a song's choices as the host
// does.
//
// The recorded-piano switch is set once at start-up, before the threads
// that read it run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "dsp/voices/src/instrument.h"

namespace vorn_native_audio::instrument_choice {

using vorn_dsp::instrument::Instrument;

struct Builtin {
  Instrument instrument = Instrument::Glass;
  friend bool operator==(Builtin, Builtin) = default;
};
struct Custom {
  std::string id;
  friend bool operator==(const Custom&, const Custom&) = default;
};

class Choice {
 public:
  Choice() = default;
  Choice(Builtin builtin) : value_(builtin) {}  // NOLINT: a choice is either
  Choice(Custom custom) : value_(std::move(custom)) {}  // NOLINT

  static std::optional<Choice> from_id(std::string_view id);
  std::string_view id() const noexcept;
  // "Builtin(Glass)", "Custom(\"vorn-piano\")".
  std::string debug_text() const;

  const Instrument* builtin() const noexcept {
    const auto* b = std::get_if<Builtin>(&value_);
    return b ? &b->instrument : nullptr;
  }
  const std::string* custom() const noexcept {
    const auto* c = std::get_if<Custom>(&value_);
    return c ? &c->id : nullptr;
  }
  friend bool operator==(const Choice&, const Choice&) = default;

 private:
  std::variant<Builtin, Custom> value_;
};

// The process-wide switch: true until `synthesized_pianos_only`.
bool recorded_piano_allowed() noexcept;
void synthesized_pianos_only() noexcept;

}  // namespace vorn_native_audio::instrument_choice
