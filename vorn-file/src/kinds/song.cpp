/*
 * Checks song JSON, collects the ids it uses and makes copies with ids exchanged. read parses and
 * then relies on check, which can also be called on a value parsed elsewhere. references and
 * rewrite walk the same places, except that rewrite also renames the keys under mix.sounds and
 * leaves sample hashes alone. An id-bearing place added to one has to be considered in the other,
 * or an id would be listed and not exchanged.
 */
#include "vorn-file/src/kinds/song.h"

#include <vector>

#include "core/src/loop_format/record.h"
#include "core/src/loop_format/sanitize.h"

namespace vorn_file::kinds::song {
namespace {

namespace json = vorn_base::json;

std::unexpected<Error> refuse(std::string_view reason) { return std::unexpected(Error::refused("song.json", reason)); }

// A member of a copy being rewritten; found through the reading layer.
json::Value* member(json::Value& object, std::string_view key) {
  return const_cast<json::Value*>(json::find(object, key));
}
json::Value* object_member(json::Value& object, std::string_view key) {
  json::Value* found = member(object, key);
  return found && json::is_object(*found) ? found : nullptr;
}
json::Value* array_member(json::Value& object, std::string_view key) {
  json::Value* found = member(object, key);
  return found && json::is_array(*found) ? found : nullptr;
}

// The character holders: sound.environment, then each track's attitude and
// environment, each only when it is an object.
template <class V>
std::vector<V*> holders(V& song) {
  // The pointers lead into song itself, so they hold just as long as its members are not added,
  // removed or moved. V is const when called from references and plain when called from rewrite.
  std::vector<V*> out;
  V* sound = const_cast<V*>(json::find_object(song, "sound"));
  if (!sound) return out;
  if (V* environment = const_cast<V*>(json::find_object(*sound, "environment"))) out.push_back(environment);
  if (V* list = const_cast<V*>(json::find_array(*sound, "tracks")))
    for (V& track : *list)
      for (std::string_view key : {"attitude", "environment"})
        if (V* holder = const_cast<V*>(json::find_object(track, key))) out.push_back(holder);
  return out;
}

bool own(const json::Value& holder) { return json::find_bool(holder, "own") == true; }

// Looks the text up once and does not follow chains: with a to b and b to c in the map, "a"
// becomes "b". Values that aren't text, or aren't in the map, stay as they are.
void replace(json::Value& value, const std::map<std::string, std::string>& map) {
  const auto text = json::as_str(value);
  if (!text) return;
  if (const auto to = map.find(std::string(*text)); to != map.end()) value = to->second;
}

}  // namespace

Result<std::uint64_t> check(const json::Value& song) {
  const json::Value* v = json::find(song, "version");
  if (!v || !json::is_integer(*v) || !json::as_u64(*v)) return refuse("is not a song");
  const std::uint64_t version = *json::as_u64(*v);
  if (version > newest) return std::unexpected(Error::newer("song"));
  // A null racks counts as none. A version 6 song with any other racks value is refused without
  // looking inside, as racks begin at version 7; from there the loop format judges the contents.
  if (const json::Value* racks = json::find(song, "racks"); racks && !json::is_null(*racks))
    if (version < racks_from || !vorn_core::loop_format::SongRacks::valid_for_import(*racks, tracks))
      return refuse("contains invalid effects or volume automation");
  // Just success matters here; the sanitized result is dropped, so read returns the song as
  // parsed.
  if (!vorn_core::loop_format::sanitize_audio(song, tracks)) return refuse("is not a song this VORN can open");
  return version;
}

Result<json::Value> read(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed) return refuse("is not valid JSON (" + parsed.error() + ")");
  VORN_TRY(version, check(*parsed));
  (void)version;
  return *std::move(parsed);
}

// Instrument ids come from three places: the instruments list, the tracks' controls, and the
// holders marked own. The sets merge repeats, so an instrument used by two tracks is listed once.
References references(const json::Value& song) {
  References out;
  if (const json::Value* layers = json::find_array(song, "layers"))
    for (const json::Value& layer : *layers)
      if (const json::Value* audio = json::find_object(layer, "audio"))
        if (const auto id = json::find_str(*audio, "id")) out.takes.emplace(*id);
  if (const json::Value* drums = json::find_object(song, "drums"))
    if (const json::Value* samples = json::find_array(*drums, "samples"))
      for (const json::Value& sample : *samples)
        if (const auto hash = json::find_str(sample, "hash")) out.samples.emplace(*hash);
  if (const json::Value* instruments = json::find_array(song, "instruments"))
    for (const json::Value& id : *instruments)
      if (const auto text = json::as_str(id)) out.instruments.emplace(*text);
  if (const json::Value* sound = json::find_object(song, "sound"))
    if (const json::Value* list = json::find_array(*sound, "tracks"))
      for (const json::Value& track : *list)
        if (const json::Value* controls = json::find_object(track, "controls"))
          if (const auto id = json::find_str(*controls, "instrument")) out.instruments.emplace(*id);
  // The own flag decides what the character text names: an instrument when it is true, otherwise a
  // character. rewrite must pick its map by the same rule.
  for (const json::Value* holder : holders(song))
    if (const auto id = json::find_str(*holder, "character"))
      (own(*holder) ? out.instruments : out.characters).emplace(*id);
  return out;
}

json::Value rewrite(const json::Value& song, const Remap& remap) {
  json::Value copy = song;
  if (!json::is_object(copy)) return copy;
  if (json::Value* layers = array_member(copy, "layers"))
    for (json::Value& layer : *layers)
      if (json::Value* audio = json::is_object(layer) ? object_member(layer, "audio") : nullptr)
        if (json::Value* id = member(*audio, "id")) replace(*id, remap.takes);
  if (json::Value* instruments = array_member(copy, "instruments"))
    for (json::Value& id : *instruments) replace(id, remap.instruments);
  // In mix.sounds the instrument ids are keys, not values, so an entry has to move to its new key.
  if (json::Value* mix = object_member(copy, "mix"); mix && !remap.instruments.empty())
    if (json::Value* sounds = object_member(*mix, "sounds"))
      for (const auto& [from, to] : remap.instruments) {
        const json::Value* found = json::find(*sounds, from);
        if (!found) continue;
        // Copied before the erase, which ends the life of what found points to. An id mapped to
        // itself thus keeps its entry.
        json::Value moved = *found;
        sounds->erase(from);
        (*sounds)[to] = std::move(moved);
      }
  if (json::Value* sound = object_member(copy, "sound"))
    if (json::Value* list = array_member(*sound, "tracks"))
      for (json::Value& track : *list)
        if (json::Value* controls = json::is_object(track) ? object_member(track, "controls") : nullptr)
          if (json::Value* id = member(*controls, "instrument")) replace(*id, remap.instruments);
  for (json::Value* holder : holders(copy))
    if (json::Value* id = member(*holder, "character")) replace(*id, own(*holder) ? remap.instruments : remap.characters);
  return copy;
}

}  // namespace vorn_file::kinds::song
