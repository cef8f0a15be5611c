#include "instrument-lab/src/capture/fit/library.h"

#include <cstring>
#include <utility>
#include <vector>

#include "instrument/src/library/check.h"
#include "instrument/src/library/write.h"

namespace vorn_instrument_lab::capture::fit::library {

namespace json = vorn_base::json;
namespace fs = std::filesystem;
namespace check = vorn_instrument::library::check;

namespace {

std::string io_text(const vorn_instrument::library::IoError& error) {
  return error.error != 0 ? std::string(std::strerror(error.error)) : error.message;
}

std::string bytes_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

json::Value entry(const char* file, const char* what) {
  json::Value e = json::Value::object();
  e["file"] = file;
  e["what"] = what;
  return e;
}

}  // namespace

std::string pretty(const json::Value& value) { return json::dump_pretty(value) + "\n"; }

std::expected<fs::path, std::string> write_library(const CaptureResult& result, const fs::path& root) {
  const fs::path folder = root / result.id;
  std::vector<std::pair<std::string, std::string>> files;
  json::Value manifest = json::Value::array();
  if (result.instrument) {
    const auto& ins = *result.instrument;
    for (const auto& zone : ins.zones) {
      std::string bytes = bytes_of(vorn_audio_assets::wav::encode_f32_channels(ins.rate, zone.channels));
      json::Value e = entry(zone.file.c_str(), "a zone's recording");
      e["rate"] = ins.rate;
      e["channels"] = zone.channels.size();
      e["frames"] = zone.channels.empty() ? 0 : zone.channels[0].size();
      e["bytes"] = bytes.size();
      manifest.push_back(std::move(e));
      files.emplace_back(zone.file, std::move(bytes));
    }
  }
  if (result.impulse)
    files.emplace_back("room-ir.wav",
                       bytes_of(vorn_audio_assets::wav::encode_f32_channels(result.impulse->rate, result.impulse->channels)));
  const std::string attitude = pretty(result.attitude);
  const std::string environment = pretty(result.environment);
  manifest.push_back(entry("attitude.json", "the attitude character (vorn.character/1)"));
  manifest.push_back(entry("environment.json", "the environment character (vorn.character/1)"));
  if (result.impulse) {
    json::Value e = entry("room-ir.wav", "the environment's impulse response");
    e["rate"] = result.impulse->rate;
    manifest.push_back(std::move(e));
  }
  std::optional<std::string> definition;
  if (result.instrument && result.definition) {
    manifest.insert(manifest.begin(), entry("definition.json", "the sampled instrument (vorn.instrument/1)"));
    definition = pretty(*result.definition);
    check::Memory memory;
    memory.files = files;
    const check::FolderTexts texts{result.id, definition, attitude, environment};
    auto checked = check::check(texts, memory, check::Limits::for_engine(check::least_limit_rate, check::maker_budget));
    if (!checked) return std::unexpected("the app would not play this capture: " + checked.error().text());
  }
  files.emplace_back("attitude.json", attitude);
  files.emplace_back("environment.json", environment);
  json::Value capture = json::Value::object();
  capture["format"] = "vorn-capture";
  capture["version"] = 1u;
  capture["id"] = result.id;
  capture["files"] = std::move(manifest);
  capture["analysis"] = result.report.to_json();
  capture["fit"] = result.fit.to_json();
  files.emplace_back("capture.json", pretty(capture));
  files.emplace_back("summary.txt", result.report.summary() + "\n" + result.fit.summary());
  if (definition) files.emplace_back("definition.json", std::move(*definition));

  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(folder.string() + ": " + error.message());
  // One writer of the folder at a time, from the first file to the definition.
  auto held = vorn_instrument::library::lock_folder(folder);
  if (!held) return std::unexpected(folder.string() + ": " + io_text(held.error()));
  for (const auto& [name, bytes] : files) {
    const fs::path path = folder / name;
    fs::create_directories(path.parent_path(), error);
    if (error) return std::unexpected(path.parent_path().string() + ": " + error.message());
    if (auto written = vorn_instrument::library::write_atomic(path, bytes); !written)
      return std::unexpected(path.string() + ": " + io_text(written.error()));
  }
  return folder;
}

}  // namespace vorn_instrument_lab::capture::fit::library
