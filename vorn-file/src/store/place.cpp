/*
 * Checks ids and turns them into places, and places into paths. The factories answer nothing when
 * a part fails its check, and the constructor is private, so key and name can join the stored
 * parts without checking them again.
 */
#include "vorn-file/src/store/place.h"

#include <algorithm>

#include "core/src/loop_format/sanitize.h"
#include "core/src/loop_format/sound.h"
#include "instrument/src/library/paths.h"
#include "instrument/src/set/ids.h"
#include "vorn-file/src/hash.h"

namespace vorn_file::store {

bool valid_take_id(std::string_view id) noexcept { return vorn_core::loop_format::valid_audio_id(id); }

// Capital hex digits are refused, so one hash has one spelling and thus one key.
bool valid_sample_hash(std::string_view hash) noexcept {
  return hash.size() == hash::hex_length &&
         std::all_of(hash.begin(), hash.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<Place> Place::take(std::string_view id) {
  if (!valid_take_id(id)) return std::nullopt;
  return Place(Take{std::string(id)});
}

std::optional<Place> Place::take_notes(std::string_view id) {
  if (!valid_take_id(id)) return std::nullopt;
  return Place(TakeNotes{std::string(id)});
}

std::optional<Place> Place::sample(std::string_view hash) {
  if (!valid_sample_hash(hash)) return std::nullopt;
  return Place(Sample{std::string(hash)});
}

std::optional<Place> Place::instrument(std::string_view id, std::string_view file) {
  if (!vorn_instrument::set::valid_id(id) || !vorn_instrument::library::plain_path(file)) return std::nullopt;
  return Place(Instrument{std::string(id), std::string(file)});
}

std::optional<Place> Place::character(std::string_view id) {
  if (!vorn_core::loop_format::valid_character_id(id)) return std::nullopt;
  return Place(Character{std::string(id)});
}

std::string Place::key() const {
  struct Key {
    std::string operator()(const Take& p) const { return "audio/" + p.id + ".wav"; }
    std::string operator()(const TakeNotes& p) const { return "audio/" + p.id + ".json"; }
    std::string operator()(const Sample& p) const { return "audio/samples/" + p.hash + ".wav"; }
    std::string operator()(const Instrument& p) const { return "instruments/" + p.id + "/" + p.file; }
    std::string operator()(const Character& p) const { return "characters/" + p.id + ".json"; }
  };
  // Key needs an overload for each kind in the variant; a kind added without one does not compile.
  return std::visit(Key{}, value_);
}

std::string Place::name() const {
  // An instrument file keeps its id, because cutting its key at the last slash would leave
  // "definition.json" for every instrument.
  if (const auto* p = std::get_if<Instrument>(&value_)) return p->id + "/" + p->file;
  const std::string k = key();
  // For the key "audio/t.wav" the last slash is at index 5, so the name starts at 6: "t.wav".
  return k.substr(k.rfind('/') + 1);
}

}  // namespace vorn_file::store
