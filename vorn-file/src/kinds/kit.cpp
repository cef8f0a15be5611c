/*
 * Converts between a kit in memory and its JSON document, and derives a song-like record of the
 * kit's samples. read passes on a Kit only after format, version, name and sound have been
 * accepted in turn; the first failure ends it with an error. document and carrier do no checks of
 * their own and write what they are given.
 */
#include "vorn-file/src/kinds/kit.h"

#include "core/src/drum_machine/document.h"
#include "core/src/drum_machine/kit.h"

namespace vorn_file::kinds::kit {
namespace {

namespace json = vorn_base::json;
namespace dm = vorn_core::drum_machine;

std::unexpected<Error> refuse(std::string_view reason) { return std::unexpected(Error::refused("kit.json", reason)); }

}  // namespace

Result<Kit> read(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed) return refuse("is not valid JSON (" + parsed.error() + ")");
  const json::Value& root = *parsed;
  if (json::find_str(root, "format") != format) return refuse("is not a drum kit file's document");
  const json::Value* v = json::find(root, "version");
  if (!v || !json::is_integer(*v) || !json::as_u64(*v)) return refuse("does not say its version");
  if (*json::as_u64(*v) > version) return std::unexpected(Error::newer("kit"));
  const auto name_text = json::find_str(root, "name");
  // A missing name and one the sanitizer rejects end alike, in a refusal. The Kit keeps the
  // cleaned text, not the text of the file.
  auto name = name_text ? dm::sanitize_name(*name_text) : std::nullopt;
  if (!name) return refuse("does not name the kit");
  const json::Value* sound_value = json::find_object(root, "sound");
  // Asks for the voices array here, so a sound without one is refused whatever KitSound::read
  // makes of it.
  if (!sound_value || !json::find_array(*sound_value, "voices")) return refuse("does not hold the kit's sound");
  auto sound = dm::KitSound::read(*sound_value);
  if (!sound) return refuse("does not hold the kit's sound");
  return Kit{std::move(*name), std::move(*sound)};
}

json::Value document(std::string_view name, const dm::KitSound& sound) {
  json::Value out = json::Value::object();
  out["format"] = std::string(format);
  out["version"] = version;
  out["name"] = std::string(name);
  out["sound"] = dm::to_value(sound);
  return out;
}

// Voices without a sample add nothing, so the list can be shorter than the voices. Two voices
// sharing a sample give two entries, which the song's references merges into one hash.
json::Value carrier(const Kit& kit) {
  json::Value samples = json::Value::array();
  for (const dm::KitVoice& voice : kit.sound.voices) {
    if (!voice.sample) continue;
    json::Value sample = json::Value::object();
    sample["hash"] = voice.sample->hash;
    sample["name"] = voice.sample->name;
    samples.push_back(std::move(sample));
  }
  json::Value drums = json::Value::object();
  drums["samples"] = std::move(samples);
  json::Value out = json::Value::object();
  out["version"] = 8;
  out["length"] = 0;
  out["layers"] = json::Value::array();
  out["drums"] = std::move(drums);
  return out;
}

}  // namespace vorn_file::kinds::kit
