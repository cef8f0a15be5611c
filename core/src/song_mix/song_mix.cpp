/*
 * Takes a song's share out of the music settings, writes it as JSON and reads it back over the
 * user's settings. `of` and `apply` are the two directions between settings and mix, `to_value`
 * and `read_for` the two between mix and stored value. Reading leans on `MusicSettings::read` for
 * the organ and remembered sounds, then adds the song's own instruments by itself.
 */
#include "core/src/song_mix/song_mix.h"

namespace vorn_core::song_mix {

namespace json = vorn_base::json;
using music_settings::MusicSettings;

std::optional<Value> scene(const Value& value) {
  if (!json::is_object(value)) return std::nullopt;
  // The limit applies to the serialized text in bytes, so the whole value is dumped once to
  // measure it.
  if (json::dump(value).size() > max_scene_bytes) return std::nullopt;
  return value;
}

SongMix SongMix::of(const MusicSettings& settings, std::optional<Value> given) {
  SongMix mix{settings.mixer, settings.organ, std::nullopt, settings.sound, settings.sounds};
  // A scene that is not an object or is too large is dropped without failing the mix.
  if (given) mix.scene = song_mix::scene(*given);
  return mix;
}

MusicSettings SongMix::apply(const MusicSettings& settings) const {
  MusicSettings out = settings;
  out.mixer = mixer;
  out.sound = sound;
  out.sounds = sounds;
  out.organ = organ;
  return out;
}

Value SongMix::to_value() const {
  Value out = Value::object();
  out["mixer"] = mixer.merge_json(Value::object());
  Value& current = out["sound"] = Value::object();
  music_settings::write_sound(current, sound, true);
  Value& remembered = out["sounds"] = Value::object();
  for (const auto& [id, entry] : sounds) {
    Value& object = remembered[id] = Value::object();
    music_settings::write_sound(object, entry, false);
  }
  Value& o = out["organ"] = Value::object();
  o["registration"] = organ.registration;
  o["chorus"] = organ.chorus;
  o["rotary"] = organ.rotary;
  if (scene) out["scene"] = *scene;
  return out;
}

std::optional<SongMix> SongMix::read_for(const Value& value, const MusicSettings& settings, const Accepts& accepts) {
  if (!json::is_object(value)) return std::nullopt;
  // Rebuilds the organ and sounds under the key names that the settings reader expects, so that
  // they go through the same reading as the user's settings.
  Value document = Value::object();
  if (const Value* organ = json::find(value, "organ")) {
    const std::pair<const char*, const char*> keys[] = {
        {"registration", "organRegistration"}, {"chorus", "organChorus"}, {"rotary", "rotary"}};
    for (auto [from, to] : keys)
      if (const Value* v = json::find(*organ, from)) document[to] = *v;
  }
  const Value* stored_sounds = json::find_object(value, "sounds");
  if (stored_sounds) document["instrumentSounds"] = *stored_sounds;

  std::vector<std::string> ignored;
  const Value* stored_sound = json::find(value, "sound");
  // With no stored sound an empty value is read, with the user's current sound given alongside it.
  const music_settings::Sound sound =
      music_settings::read_sound(stored_sound ? *stored_sound : Value(), settings.sound, true, ignored);

  auto read = MusicSettings::read(document, settings);
  if (!read) return std::nullopt;

  SongMix mix{settings.mixer, read->organ, std::nullopt, sound, read->sounds};
  if (const Value* m = json::find_object(value, "mixer")) mix.mixer.load_json(*m);
  {
    const Value* s = json::find(value, "scene");
    // A missing scene becomes an empty value, which is not an object and so gives none.
    mix.scene = song_mix::scene(s ? *s : Value());
  }
  // The mix is tried on the settings as a whole; if the result is not valid, the stored mix is
  // refused entirely.
  if (!mix.apply(settings).valid()) return std::nullopt;

  if (stored_sounds) {
    for (const auto& [id, entry] : stored_sounds->items()) {
      // Catalog ids were handled by the settings reader above. The others are kept only if the
      // caller accepts the id and the entry is an object; an empty `accepts` rejects them all.
      if (music_settings::catalog_id(id)) continue;
      if (!(accepts && accepts(id)) || !json::is_object(entry)) continue;
      mix.sounds[id] = music_settings::read_sound(entry, mix.sound, false, ignored);
    }
  }
  return mix;
}

}  // namespace vorn_core::song_mix
