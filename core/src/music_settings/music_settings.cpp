/*
 * Reads the music settings from a JSON document, repairs or refuses what is out of range, and
 * writes them back. Reading starts from a copy of the defaults and replaces what the document
 * holds in usable form; several unusable fields leave a problem word, from which one notice is
 * built. The document stores milliseconds and hertz where the settings hold seconds and a ratio,
 * so `read_sound` and `write_sound` must stay exact inverses. `valid` guards both directions:
 * neither a read nor a merge succeeds with settings that fail it.
 */
#include "core/src/music_settings/music_settings.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/src/instrument_catalog/instrument_catalog.h"

namespace vorn_core::music_settings {

namespace json = vorn_base::json;

namespace {

// Ratios to 8500 Hz: 3/17 is 1500 Hz and 28/17 is 14000 Hz.
constexpr double min_brightness = 3.0 / 17.0;
constexpr double max_brightness = 28.0 / 17.0;

bool within(double v, double low, double high) noexcept { return std::isfinite(v) && v >= low && v <= high; }

double admit(double v, double low, double high) noexcept {
  // std::clamp would hand NaN back unchanged, since both of its comparisons fail. Positive
  // infinity also goes to the lower bound, not the upper.
  if (!std::isfinite(v)) return low;
  return std::clamp(v, low, high);
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool registration_word(std::string_view w) { return one_of(w, {"jazz", "gospel", "mellow", "original"}); }
bool chorus_word(std::string_view w) { return one_of(w, {"warm", "wide", "off"}); }
bool rotary_word(std::string_view w) { return one_of(w, {"slow", "fast", "still"}); }

// The word of `key` when present: an allowed word, else `fallback`.
void read_word(const Value& doc, std::string_view key, bool (*allowed)(std::string_view), const char* fallback,
               std::string& out) {
  // A missing key leaves `out` alone, so the caller's default stays. A value that is not an
  // allowed word becomes the fixed fallback, which may differ from that default, and no problem
  // word is recorded.
  const Value* v = json::find(doc, key);
  if (!v) return;
  const auto word = json::as_str(*v);
  out = word && allowed(*word) ? std::string(*word) : std::string(fallback);
}

// Merges only equal neighbours and does not sort, so the words keep the order in which they were
// found.
void collapse(std::vector<std::string>& words) {
  words.erase(std::unique(words.begin(), words.end()), words.end());
}

void floor_attack(MusicSettings& s) {
  const auto* record = instrument_catalog::by_id(s.instrument);
  if (!record) return;
  s.sound.attack = std::max(s.sound.attack * 1000.0, record->min_release) / 1000.0;
}

}  // namespace

bool catalog_id(std::string_view id) noexcept { return instrument_catalog::by_id(id) != nullptr; }

bool Sound::valid() const noexcept {
  return within(attack, 0.001, 2) && within(release, 0.05, 3) && within(brightness, min_brightness, max_brightness) &&
         within(volume, 0, 1) && within(reverb, 0, 1);
}

Sound Sound::admitted() const noexcept {
  return Sound{admit(attack, 0.001, 2), admit(release, 0.05, 3), admit(brightness, min_brightness, max_brightness),
               admit(volume, 0, 1), admit(reverb, 0, 1)};
}

bool Organ::valid() const noexcept {
  return registration_word(registration) && chorus_word(chorus) && rotary_word(rotary);
}

std::string debug_text(const Organ& organ) {
  return "Organ { registration: \"" + organ.registration + "\", chorus: \"" + organ.chorus + "\", rotary: \"" +
         organ.rotary + "\" }";
}

Sound read_sound(const Value& value, const Sound& base, bool with_volume, std::vector<std::string>& problems) {
  if (!json::is_object(value)) {
    problems.emplace_back("sound");
    return base;
  }
  Sound s = base;
  struct Field {
    const char* key;
    double scale;
    double low, high;
    const char* word;
    double Sound::*member;
  };
  // Dividing by `scale` turns the stored unit into the held one: attackMs 250 becomes 0.25 s,
  // brightness 4250 becomes 0.5. The range applies after the division. `word` is what the notice
  // shows, and the row order sets the order of the words.
  const std::array<Field, 5> fields{{
      {"attackMs", 1000, 0.001, 2, "attack", &Sound::attack},
      {"releaseMs", 1000, 0.05, 3, "release", &Sound::release},
      {"brightness", 8500, min_brightness, max_brightness, "brightness", &Sound::brightness},
      {"reverb", 1, 0, 1, "room", &Sound::reverb},
      {"volume", 1, 0, 1, "level", &Sound::volume},
  }};
  for (const Field& f : fields) {
    // Without the volume, a "volume" in the object is neither read nor reported, and the one from
    // `base` stays.
    if (f.member == &Sound::volume && !with_volume) continue;
    const Value* v = json::find(value, f.key);
    if (!v) continue;
    const auto n = json::as_f64(*v);
    const double x = n ? *n / f.scale : 0;
    if (n && within(x, f.low, f.high)) {
      s.*f.member = x;
    } else {
      problems.emplace_back(f.word);
    }
  }
  return s;
}

// Multiplies by the scales that `read_sound` divides by; change them together. Other keys in the
// object are left as they are.
void write_sound(Value& object, const Sound& sound, bool with_volume) {
  object["attackMs"] = sound.attack * 1000.0;
  object["releaseMs"] = sound.release * 1000.0;
  object["brightness"] = sound.brightness * 8500.0;
  object["reverb"] = sound.reverb;
  if (with_volume) object["volume"] = sound.volume;
}

// The mixer is not checked here.
bool MusicSettings::valid() const noexcept {
  if (!catalog_id(instrument) || !within(bpm, 40, 220) || count_in > 2 || !within(accompaniment_volume, 0, 3) ||
      !sound.valid() || !organ.valid())
    return false;
  return std::all_of(sounds.begin(), sounds.end(),
                     [](const auto& e) { return catalog_id(e.first) && e.second.valid(); });
}

// Offers no replacement names, so an unknown instrument id keeps the default. The problem words
// are dropped; a caller that wants the notice must use `read_with`.
std::expected<MusicSettings, std::string> MusicSettings::read(const Value& value, const MusicSettings& defaults) {
  auto r = read_with(value, defaults, [](std::string_view) { return std::optional<std::string>(); });
  if (!r) return std::unexpected(std::move(r).error());
  return std::move(r->settings);
}

std::expected<Read, std::string> MusicSettings::read_with(const Value& value, const MusicSettings& defaults,
                                                          const Replace& replace) {
  if (!json::is_object(value)) return std::unexpected(std::string("Saved preferences must be an object."));
  if (const Value* v = json::find(value, "schemaVersion")) {
    const auto version = json::as_u64(*v);
    if (!version) return std::unexpected(std::string("Invalid preferences schema version."));
    // `merge` writes version 5, so this limit has to rise together with that number. A document
    // without a version is accepted.
    if (*version >= 6) return std::unexpected(std::string("Preferences were saved by a newer application."));
  }
  Read out{defaults, {}};
  MusicSettings& s = out.settings;
  std::vector<std::string>& problems = out.problems;

  if (const Value* v = json::find(value, "instrument")) {
    const auto id = json::as_str(*v);
    if (id && catalog_id(*id)) {
      s.instrument = std::string(*id);
    } else {
      std::optional<std::string> other;
      // Calling an empty std::function throws, hence the test of `replace`. The new name must
      // itself be in the catalog, or the default instrument stays and the problem is recorded.
      if (id && replace) other = replace(*id);
      if (other && catalog_id(*other))
        s.instrument = std::move(*other);
      else
        problems.emplace_back("instrument");
    }
  }
  if (const Value* v = json::find(value, "bpm")) {
    const auto bpm = json::as_f64(*v);
    if (bpm && within(*bpm, 40, 220))
      s.bpm = *bpm;
    else
      problems.emplace_back("tempo");
  }
  if (const Value* v = json::find(value, "countIn")) {
    const auto n = json::as_f64(*v);
    // Only exactly 0, 1 or 2 is taken; 1.5, 3 or a text becomes 1, with no problem word.
    s.count_in = n && (*n == 0 || *n == 1 || *n == 2) ? static_cast<std::uint8_t>(*n) : 1;
  }
  if (const Value* v = json::find(value, "accompanimentVolume")) {
    const auto n = json::as_f64(*v);
    // A finite number is clamped, so 5 becomes 3; anything else becomes 1.5. Adding 0.0 turns a
    // negative zero, which the clamp lets through, into plain zero.
    s.accompaniment_volume = n && std::isfinite(*n) ? std::clamp(*n, 0.0, 3.0) + 0.0 : 1.5;
  }
  if (const Value* v = json::find(value, "loopPlayback")) s.loop_playback = json::as_bool(*v).value_or(true);
  {
    const Value* v = json::find(value, "mixer");
    // Called for a missing key too, with a default-made value, so the mixer does not simply keep
    // its copied default.
    s.mixer.load_json(v ? *v : Value());
  }
  s.sound = read_sound(value, defaults.sound, true, problems);
  read_word(value, "organRegistration", registration_word, "original", s.organ.registration);
  read_word(value, "organChorus", chorus_word, "off", s.organ.chorus);
  read_word(value, "rotary", rotary_word, "slow", s.organ.rotary);
  // Must come before the remembered sounds are read, because `s.sound` is the base for instruments
  // that have none yet.
  floor_attack(s);

  if (const Value* v = json::find(value, "instrumentSounds")) {
    if (!json::is_object(*v)) {
      problems.emplace_back("instrument sounds");
    } else {
      bool failed = false;
      for (const auto& [id, entry] : v->items()) {
        // Ids outside the catalog are passed over without a problem word. `merge` does not remove
        // them from the document either.
        if (!catalog_id(id)) continue;
        auto known = s.sounds.find(id);
        // Fields the entry lacks, and the volume, come from the sound already remembered for this
        // id, else from the current sound.
        const Sound base = known != s.sounds.end() ? known->second : s.sound;
        // The entry's own words are collected apart and discarded; however many entries fail, the
        // notice says "instrument sounds" once.
        std::vector<std::string> own;
        s.sounds[id] = read_sound(entry, base, false, own);
        failed = failed || !own.empty();
      }
      if (failed && std::find(problems.begin(), problems.end(), "instrument sounds") == problems.end())
        problems.emplace_back("instrument sounds");
    }
  }

  // The defaults are copied in unchecked, so a result can still be out of range. Sounds can be
  // repaired: the current one is clamped and bad remembered ones are dropped. If a bad tempo or
  // instrument remains, the read fails.
  if (!s.valid()) {
    s.sound = s.sound.admitted();
    std::erase_if(s.sounds, [](const auto& e) { return !catalog_id(e.first) || !e.second.valid(); });
    if (!s.valid()) return std::unexpected(std::string("Saved musical preferences are outside the supported controls."));
  }
  collapse(problems);
  return out;
}

std::optional<std::string> Read::notice() const {
  if (problems.empty()) return std::nullopt;
  const bool one = problems.size() == 1;
  std::string list = problems.back();
  if (!one) {
    std::string head;
    // Joins all but the last word with commas: tempo, room and level give "tempo, room", then "
    // and level".
    for (std::size_t i = 0; i + 1 < problems.size(); ++i) head += (i ? ", " : "") + problems[i];
    list = head + " and " + problems.back();
  }
  return "Your saved " + list + " could not be read, so " + (one ? "it" : "they") + " went back to " +
         (one ? "its" : "their") + " default" + (one ? "" : "s") + ".";
}

std::expected<Value, std::string> MusicSettings::merge(Value document) const {
  // Refusing here keeps values that `read_with` would reject out of the saved document.
  if (!valid()) return std::unexpected(std::string("Invalid musical preferences snapshot."));
  // Anything but an object is replaced by an empty one, so its old content is lost.
  if (!json::is_object(document)) document = Value::object();
  document["schemaVersion"] = 5;
  document["instrument"] = instrument;
  document["bpm"] = bpm;
  document["countIn"] = static_cast<unsigned>(count_in);
  document["accompanimentVolume"] = accompaniment_volume;
  // Written as off whatever the document held; the settings have no member for it and reading
  // ignores the key.
  document["metronomeOn"] = false;
  document["loopPlayback"] = loop_playback;
  document["organRegistration"] = organ.registration;
  document["organChorus"] = organ.chorus;
  document["rotary"] = organ.rotary;
  {
    // Taken out in place, so the member keeps its position.
    Value& slot = document["mixer"];
    Value previous = std::move(slot);
    slot = mixer.merge_json(std::move(previous));
  }
  write_sound(document, sound, true);
  // Entries are updated in place: an id that `sounds` lacks keeps its object, and a known one
  // keeps the keys `write_sound` does not set, an old "volume" among them.
  Value& remembered = document["instrumentSounds"];
  if (!json::is_object(remembered)) remembered = Value::object();
  for (const auto& [id, entry] : sounds) {
    Value& object = remembered[id];
    if (!json::is_object(object)) object = Value::object();
    write_sound(object, entry, false);
  }
  return document;
}

}  // namespace vorn_core::music_settings
