// What the lab renders, named by one text: a stock suite or signature id (its
// shipped definition), one of the nine built-in ids (played as the built-in),
// or else the path of a definition file. And the stock piano as an old piano
// id migrates to it, so tools play old ids the way the application does.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "dsp/voices/src/instrument.h"
#include "instrument/src/compile/instrument_fwd.h"
#include "instrument/src/error.h"

namespace vorn_instrument_lab::render {

struct Definition {
  // A built-in instrument, or a definition text compiled only when rendered.
  std::variant<vorn_dsp::instrument::Instrument, std::string> what;

  bool is_builtin() const noexcept { return std::holds_alternative<vorn_dsp::instrument::Instrument>(what); }

  static std::expected<Definition, std::string> from_arg(std::string_view arg);
  // The definition text to compile: a built-in's shipped text, or the text itself.
  std::expected<std::string_view, std::string> text() const;
  friend bool operator==(const Definition&, const Definition&) = default;
};

// The one compile of a definition text for the lab and the tool server, so
// that a render compiles its instrument once and a test can count it.
vorn_instrument::error::Result<vorn_instrument::compile::CompiledInstrument> compile(std::string_view text);
// A definition's text compiled; the failure is the user-facing sentence.
std::expected<vorn_instrument::compile::CompiledInstrument, std::string> compile(const Definition& definition);
// How many compiles this process has run through `compile`: the tests' seam,
// one relaxed count per compile.
std::uint64_t compiles() noexcept;

// The stock piano's definition with the migration's macro defaults, when
// `id` migrates to the stock piano.
std::optional<std::string> migrated_piano(std::string_view id);

}  // namespace vorn_instrument_lab::render
