/*
 * Resolves one argument to an instrument definition and compiles definition texts for the lab.
 * Definition::from_arg settles the source once, reading a file if need be; text() later yields the
 * string, and the compile overloads turn it into an instrument. Both overloads pass through one
 * process-wide counter, the only mutable state shared here. migrated_piano stands apart: it puts
 * an old id's settings into the stock text and returns a new text without compiling it.
 */
#include "instrument-lab/src/render/definition.h"

#include <atomic>

#include "base/src/bounded_read.h"
#include "base/src/invariant.h"
#include "base/src/json.h"
#include "base/src/unicode.h"
#include "instrument/src/builtins/shipped.h"
#include "instrument/src/compile/document.h"

namespace vorn_instrument_lab::render {
namespace {

// Both the target a migration must name and the id its text is looked up by.
constexpr std::string_view stock_piano = "vorn-piano";

// As the library reads its documents: a definition is a few kilobytes.
constexpr std::uint64_t definition_file_limit = 4'194'304;  // bytes

std::atomic<std::uint64_t> compile_count{0};

// The path is the caller's own choice, so a link to a definition is read
// through; a FIFO, a device or a huge file is refused.
std::expected<std::string, std::string> read_text(const std::string& path) {
  auto read = vorn_base::read_bounded(path, definition_file_limit, vorn_base::Links::follow);
  if (!read) return std::unexpected(read.error().cause());
  std::string text = std::move(*read);
  if (!vorn_base::unicode::is_valid_utf8(text)) return std::unexpected("the file is not UTF-8 text");
  return text;
}

}  // namespace

// The order decides when an argument could mean several things: suite id, signature id, built-in
// id, then path. A file whose bare name equals a stock id is reached only by a longer path, for
// example with ./ in front.
std::expected<Definition, std::string> Definition::from_arg(std::string_view arg) {
  if (const auto text = vorn_instrument::suite::suite(arg)) return Definition{std::string(*text)};
  if (const auto text = vorn_instrument::signature(arg)) return Definition{std::string(*text)};
  if (const auto builtin = vorn_dsp::instrument::from_id(arg); builtin && vorn_instrument::bundled(arg))
    return Definition{*builtin};
  auto text = read_text(std::string(arg));
  if (!text) {
    return std::unexpected("'" + std::string(arg) + "' is neither a built-in id nor a readable definition file (" +
                           text.error() + ")");
  }
  return Definition{std::move(*text)};
}

vorn_instrument::error::Result<vorn_instrument::compile::CompiledInstrument> compile(std::string_view text) {
  // Counted before the compile runs, so a text that fails to compile counts too.
  compile_count.fetch_add(1, std::memory_order_relaxed);
  return vorn_instrument::compile::compile(text);
}

std::expected<vorn_instrument::compile::CompiledInstrument, std::string> compile(const Definition& definition) {
  const auto text = definition.text();
  if (!text) return std::unexpected(text.error());
  auto compiled = compile(*text);
  if (!compiled) return std::unexpected(compiled.error().text());
  return std::move(*compiled);
}

std::uint64_t compiles() noexcept { return compile_count.load(std::memory_order_relaxed); }

std::optional<std::string> migrated_piano(std::string_view id) {
  const auto migration = vorn_instrument::suite::migrate(id);
  if (!migration || migration->suite_id != stock_piano) return std::nullopt;
  const auto text = vorn_instrument::suite::suite(stock_piano);
  if (!text) return std::nullopt;
  // Without settings the shipped text goes back byte for byte, with no JSON round trip.
  if (migration->settings.empty()) return std::string(*text);

  auto document = vorn_base::json::parse(*text);
  VORN_INVARIANT(document.has_value(), "stock piano definition");
  VORN_INVARIANT(vorn_base::json::find_array(*document, "macros"), "stock piano macros");
  vorn_base::json::Value& macros = (*document)["macros"];
  // Each setting replaces the default of the macro with the same name. A setting that matches no
  // macro breaks an invariant instead of being dropped silently.
  for (const auto& [name, value] : migration->settings) {
    auto control = std::ranges::find_if(
        macros, [&](const vorn_base::json::Value& m) { return vorn_base::json::find_str(m, "name") == name; });
    VORN_INVARIANT(control != macros.end(), "known migrated piano control");
    (*control)["default"] = value;
  }
  return vorn_base::json::dump(*document);
}

// The view borrows: for a definition text it points into this Definition, so it must not be used
// after the Definition is changed or destroyed.
std::expected<std::string_view, std::string> Definition::text() const {
  const auto* builtin = std::get_if<vorn_dsp::instrument::Instrument>(&what);
  if (!builtin) return std::string_view(std::get<std::string>(what));
  const std::string_view id = vorn_dsp::instrument::id(*builtin);
  if (const auto shipped = vorn_instrument::bundled(id)) return *shipped;
  return std::unexpected("no shipped definition for " + std::string(id));
}

}  // namespace vorn_instrument_lab::render
