/*
 * Reads the recordings and the bank manifest an offline render needs, turning each failure into a
 * sentence for the user. Recordings and bank files share read_inside, which checks the name, opens
 * under the folder within a size limit and reads the bytes. library_recording then parses those
 * bytes as audio, while bank_file hands them on undecoded. The manifest has its own reader,
 * because its failure has to explain that a whole bank is needed.
 */
#include "instrument-lab/src/render/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "audio-assets/src/aiff.h"
#include "base/src/json.h"
#include "instrument/src/library/open.h"
#include "instrument/src/library/paths.h"

namespace vorn_instrument_lab::render {
namespace {

namespace library = vorn_instrument::library;
namespace aiff = vorn_audio_assets::aiff;
namespace wav = vorn_audio_assets::wav;
using Error = std::unexpected<std::string>;

// A file inside `folder` as its bytes, with the failure worded after the
// file's name: a refused name "{name} {why}", a size over the limit
// "{name} is N bytes; ...", a read failure "{name}: {system text}".
std::expected<std::string, std::string> read_inside(const std::filesystem::path& folder, std::string_view name,
                                                    std::uint64_t max_bytes) {
  const std::string who(name);
  // The name is checked before anything is opened, so a refused name is reported as such and not
  // as a missing file.
  if (auto checked = library::folder_file(folder, name); !checked) return Error(who + " " + checked.error());
  auto opened = library::open_under(folder, name, max_bytes);
  if (!opened) {
    const library::OpenError& e = opened.error();
    switch (e.fault) {
      case library::OpenFault::TooLarge:
      case library::OpenFault::NotPlain:
      case library::OpenFault::SymbolicLink:
      case library::OpenFault::NotFile: return Error(who + " " + e.message);
      case library::OpenFault::Missing: return Error(who + ": " + std::strerror(ENOENT));
      case library::OpenFault::Unreadable: break;
    }
    // Cutting this prefix leaves only the cause after the file's name; a message without it is
    // passed on whole.
    constexpr std::string_view prefix = "cannot read: ";
    std::string_view why = e.message;
    if (why.starts_with(prefix)) why.remove_prefix(prefix.size());
    return Error(who + ": " + std::string(why));
  }
  // The limit bounds the read as well as the open.
  auto bytes = library::read_all(*opened, max_bytes);
  if (!bytes) return Error(who + " " + bytes.error().message);
  return std::move(*bytes);
}

}  // namespace

std::filesystem::path default_samples() {
  const char* value = std::getenv("VORN_PIANO_ASSETS");
  return value ? std::filesystem::path(value) : std::filesystem::path();
}

std::expected<wav::Wav, std::string> library_recording(const std::filesystem::path& folder, std::string_view name) {
  auto bytes = read_inside(folder, name, max_recording_bytes);
  if (!bytes) return Error(bytes.error());
  // A view into bytes, which must stay alive until the parser returns.
  const auto data = wav::bytes_of(*bytes);
  // The content picks the parser, not the file extension: a leading FORM means AIFF, and
  // everything else goes to the WAV reader. The size test keeps memcmp inside a file shorter than
  // four bytes.
  auto parsed = data.size() >= 4 && std::memcmp(data.data(), "FORM", 4) == 0 ? aiff::parse(data)
                                                                               : wav::recording(data);
  // Host::recording takes at most two planes from the result, so a third channel would be lost
  // without this refusal.
  if (parsed && (parsed->channels < 1 || parsed->channels > 2))
    return Error(std::string(name) + ": has " + std::to_string(parsed->channels) +
                 " channels; recordings are mono or stereo");
  if (parsed && parsed->frames == 0) return Error(std::string(name) + ": has no audio");
  if (!parsed) return Error(std::string(name) + ": " + parsed.error().message);
  return std::move(*parsed);
}

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  auto document = vorn_base::json::parse(text);
  if (!document) return Error("recording manifest: " + document.error());
  const vorn_base::json::Value* samples = vorn_base::json::find_array(*document, "samples");
  if (!samples) return Error("recording manifest has no samples");
  Manifest manifest;
  for (const vorn_base::json::Value& entry : *samples) {
    // An entry that is not an object has no members and is skipped with the incomplete ones.
    const auto key = vorn_base::json::find_u64(entry, "midi");
    const auto level = vorn_base::json::find_u64(entry, "layer");
    const auto name = vorn_base::json::find_str(entry, "file");
    if (!key || !level || !name) continue;
    // The mask wraps instead of refusing: midi 316 is 256 + 60 and lands on key 60. Assigning
    // through the map is what lets a later entry replace an earlier one.
    manifest[{static_cast<std::uint8_t>(*key & 0xFF), static_cast<std::uint8_t>(*level & 0xFF)}] = std::string(*name);
  }
  return manifest;
}

std::expected<Manifest, std::string> read_manifest(const std::filesystem::path& samples) {
  // Opening and reading sit in one lambda so that both failures get the same sentence below, which
  // names the bank folder that was tried.
  const auto text = [&]() -> std::expected<std::string, library::OpenError> {
    auto opened = library::open_under(samples, "manifest.json", max_bank_file_bytes);
    if (!opened) return std::unexpected(opened.error());
    return library::read_all(*opened, max_bank_file_bytes);
  }();
  if (!text) {
    const library::OpenError& e = text.error();
    const std::string why = e.fault == library::OpenFault::Missing ? std::strerror(ENOENT) : e.message;
    return Error("sampled instruments need the recordings (" + samples.string() + "): " + why);
  }
  return parse_manifest(*text);
}

std::expected<std::string, std::string> bank_file(const std::filesystem::path& samples, std::string_view name) {
  return read_inside(samples, name, max_bank_file_bytes);
}

}  // namespace vorn_instrument_lab::render
