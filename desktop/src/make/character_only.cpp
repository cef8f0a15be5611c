/*
 * Builds the folder of an instrument that has no samples of its own, from a built-in's definition
 * and a capture's two character documents. The caller picks the built-in with `closest_builtin`
 * and passes its id to `write_character_only`, which rewrites the definition, checks the texts and
 * then writes them. `builtin_name` gives the readable name for that id. Nothing is kept between
 * calls, and failures come back as text.
 */
#include "desktop/src/make/character_only.h"

#include <system_error>
#include <utility>

#include "instrument-lab/src/capture/fit/library.h"
#include "instrument/src/builtins/shipped.h"
#include "instrument/src/library/check.h"
#include "instrument/src/library/write.h"

namespace vorn_desktop::make {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace check = vorn_instrument::library::check;

// The kind is tested first, so a monophonic voice gets "waves" at any centroid. The limits are
// inclusive and tried from the top: 3200 Hz misses 4000, meets 2500 and gives "wurlitzer", while
// exactly 4000 gives "glass".
std::string_view closest_builtin(std::string_view kind, double centroid_hz) {
  if (kind == "monophonic_voice") return "waves";
  if (centroid_hz >= 4000) return "glass";
  if (centroid_hz >= 2500) return "wurlitzer";
  return "rhodes";
}

std::string builtin_name(std::string_view id) {
  if (const auto text = vorn_instrument::bundled(id)) {
    if (const auto definition = json::parse(*text)) {
      if (const auto name = json::find_str(*definition, "name")) return std::string(*name);
    }
  }
  return std::string(id);
}

std::string pretty(const json::Value& value) { return vorn_instrument_lab::capture::fit::library::pretty(value); }

json::Value character_definition(json::Value shipped, std::string_view builtin, std::string_view id,
                                 std::string_view name) {
  const auto shipped_name = json::find_str(shipped, "name");
  // Copied out before "name" is overwritten below, because the description still needs the
  // built-in's own name.
  const std::string base = shipped_name ? std::string(*shipped_name) : std::string(builtin);
  shipped["id"] = std::string(id);
  shipped["name"] = std::string(name);
  shipped["description"] = "The sound of " + std::string(name) + ", played on the " + base + ".";
  shipped["origin"] = "recording";
  if (json::find_array(shipped, "tags") != nullptr) shipped["tags"].push_back("captured");
  return shipped;
}

vorn_base::Result<void> write_character_only(const vorn_instrument_lab::capture::fit::CaptureResult& result,
                                             std::string_view builtin, std::string_view name, const fs::path& folder) {
  const auto shipped = vorn_instrument::bundled(builtin);
  if (!shipped) return std::unexpected(std::string("no such built-in"));
  auto definition = json::parse(*shipped);
  if (!definition) return std::unexpected(std::move(definition.error()));
  std::string definition_text = pretty(character_definition(std::move(*definition), builtin, result.id, name));
  std::string attitude = pretty(result.attitude);
  std::string environment = pretty(result.environment);
  // The strings checked here are the ones written below; they are moved into the file table only
  // after the check is over.
  const check::FolderTexts texts{result.id, definition_text, attitude, environment};
  const check::Memory none;
  if (auto checked = check::check(texts, none, check::Limits{check::maker_budget, check::least_limit_rate}); !checked)
    return std::unexpected("the app would not play this capture: " + checked.error().text());

  json::Value capture = json::Value::object();
  capture["format"] = "vorn-capture";
  capture["version"] = 1u;
  capture["id"] = result.id;
  capture["stands_on"] = std::string(builtin);
  capture["analysis"] = result.report.to_json();
  capture["fit"] = result.fit.to_json();

  std::error_code error;
  // Missing parents are made too, and a folder that already exists is no error.
  fs::create_directories(folder, error);
  if (error) return std::unexpected(error.message());

  // The array order is the write order, so a folder that gets its definition.json here already has
  // the other four.
  const std::pair<const char*, std::string> files[] = {
      {"attitude.json", std::move(attitude)},
      {"environment.json", std::move(environment)},
      {"capture.json", pretty(capture)},
      {"summary.txt", result.report.summary() + "\n" + result.fit.summary()},
      {"definition.json", std::move(definition_text)},
  };
  for (const auto& [file, bytes] : files) {
    if (auto written = vorn_instrument::library::write_atomic(folder / file, bytes); !written)
      return std::unexpected(std::string(file) + ": " + written.error().message);
  }
  return {};
}

}  // namespace vorn_desktop::make
