// What plays the live player or a looper track, as the layers above the
// session name it: a built-in instrument or one of the custom set, by its
// id. The id is the whole of it for them; the host's record, with the
// engine's enum, is made from it once where the session hands it on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vorn_native_audio::instrument_choice {
class Choice;
}

namespace vorn_native_window::view {

class Choice;
Choice own(const vorn_native_audio::instrument_choice::Choice& choice);

class Choice {
 public:
  // The player's first instrument, as the host starts.
  Choice() = default;

  // A built-in's id or a custom instrument's; nothing when the id names
  // neither. The recorded pianos read as their synthesized suite where the
  // process has switched them off, as the host reads them.
  static std::optional<Choice> from_id(std::string_view id);

  std::string_view id() const noexcept { return id_; }
  bool is_builtin() const noexcept { return kind_ == Kind::Builtin; }
  const std::string* custom() const noexcept { return kind_ == Kind::Custom ? &id_ : nullptr; }
  // "Builtin(Glass)", "Custom(\"vorn-piano\")".
  std::string debug_text() const;

  friend bool operator==(const Choice&, const Choice&) = default;

 private:
  enum class Kind : std::uint8_t { Builtin, Custom };
  Choice(Kind kind, std::string id) : kind_(kind), id_(std::move(id)) {}
  // Made only from the host's record, so a built-in's id always names one.
  friend Choice own(const vorn_native_audio::instrument_choice::Choice& choice);

  Kind kind_ = Kind::Builtin;
  std::string id_ = "glass";
};

}  // namespace vorn_native_window::view
