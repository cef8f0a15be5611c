/*
 * Reads the two definition objects of a tonewheel organ's cabinet, a scanner chorus and a rotary
 * speaker, into one engine Profile. `cabinet` is the way in: it runs `scanner`, then `rotary`, on
 * the same Profile, and checks the delays against each other only once both have filled it. Named
 * settings and speeds become positions in two name tables, and those positions index the Profile's
 * arrays. The first error ends the read, so a caller gets a whole Profile or none.
 */
#include "instrument/src/compile/organ_cabinet.h"
#include "base/src/result.h"

#include <array>
#include <string>
#include <utility>

namespace vorn_instrument::compile::tonewheel {
namespace {

using vorn_dsp::organ_cabinet::ChorusSetting;
using vorn_dsp::organ_cabinet::Profile;
using vorn_dsp::organ_cabinet::Rotor;

// The order is part of the result: a name's position is the code `rotary_speed` returns and its
// slot in `p.speeds`, so "fast" is 1 in both. Reordering renumbers the codes callers receive.
constexpr std::array<std::string_view, 3> speed_names = {"slow", "fast", "still"};
constexpr std::array<std::string_view, 3> chorus_names = {"off", "warm", "wide"};

// A missing key fails in `req`, before the range is looked at, so no number read through here has
// a default.
Result<double> number(const Obj& object, std::string_view key, double lo, double hi) {
  VORN_TRY(member, object.req(key));
  return number_in(member, lo, hi);
}

Result<ChorusSetting> setting(Node node) {
  VORN_TRY(object, node.object({"mix", "depth"}));
  VORN_TRY(mix, number(object, "mix", 0.0, 1.0));
  VORN_TRY(depth, number(object, "depth", 0.0, 0.05));
  return ChorusSetting{mix, depth};
}

// The limits hold for each number alone; whether `delay` plus `doppler` fits `max_delay` is left
// to the check in `cabinet`.
Result<Rotor> rotor(Node node) {
  VORN_TRY(object, node.object({"initial_rate", "ramp", "delay", "max_delay", "doppler", "amplitude", "tremolo", "width"}));
  Rotor r;
  VORN_TRY(initial_rate, number(object, "initial_rate", 0.0, 40.0));
  VORN_TRY(ramp, number(object, "ramp", 0.001, 10.0));
  VORN_TRY(delay, number(object, "delay", 0.0, 0.05));
  VORN_TRY(max_delay, number(object, "max_delay", 0.001, 1.0));
  VORN_TRY(doppler, number(object, "doppler", 0.0, 0.05));
  VORN_TRY(amplitude, number(object, "amplitude", 0.0, 4.0));
  VORN_TRY(tremolo, number(object, "tremolo", 0.0, 4.0));
  VORN_TRY(width, number(object, "width", 0.0, 1.0));
  r.initial_rate = initial_rate;
  r.ramp = ramp;
  r.max_delay = max_delay;
  r.delay = static_cast<float>(delay);
  r.doppler = static_cast<float>(doppler);
  r.amplitude = static_cast<float>(amplitude);
  r.tremolo = static_cast<float>(tremolo);
  r.width = static_cast<float>(width);
  return r;
}

Result<void> scanner(Node node, Profile& p) {
  VORN_TRY(object, node.object(
                   {"type", "input_gain", "rate", "delay", "max_delay", "initial", "ramp", "settings", "default"}));
  VORN_TRY(settings_member, object.req("settings"));
  VORN_TRY(settings, settings_member.node().object(chorus_names));
  // Each name must be present, "off" included, which needs its own mix and depth like the others.
  for (std::size_t i = 0; i < chorus_names.size(); ++i) {
    VORN_TRY(member, settings.req(chorus_names[i]));
    VORN_TRY(s, setting(member));
    p.chorus_settings[i] = s;
  }
  VORN_TRY(default_member, object.req("default"));
  VORN_TRY(chosen, chorus_setting_named(default_member));
  // Stores the position, not the setting: "warm" gives 1, which selects `chorus_settings[1]`.
  p.default_chorus = chosen;
  VORN_TRY(rate, number(object, "rate", 0.0, 40.0));
  VORN_TRY(delay, number(object, "delay", 0.0, 0.05));
  VORN_TRY(max_delay, number(object, "max_delay", 0.001, 1.0));
  VORN_TRY(initial_member, object.req("initial"));
  VORN_TRY(initial, setting(initial_member));
  VORN_TRY(ramp, number(object, "ramp", 0.001, 10.0));
  VORN_TRY(input_gain, number(object, "input_gain", 0.0, 4.0));
  p.chorus_rate = static_cast<float>(rate);
  p.chorus_delay = static_cast<float>(delay);
  p.chorus_max_delay = max_delay;
  p.chorus_initial = initial;
  p.chorus_ramp = ramp;
  p.input_gain = static_cast<float>(input_gain);
  return {};
}

Result<void> rotary(Node node, Profile& p) {
  VORN_TRY(object, node.object({"type", "crossover", "drum", "horn", "speeds", "default"}));
  VORN_TRY(crossover_member, object.req("crossover"));
  VORN_TRY(crossover, crossover_member.node().object({"frequency", "q"}));
  VORN_TRY(speeds_member, object.req("speeds"));
  VORN_TRY(speeds, speeds_member.node().object(speed_names));
  for (std::size_t i = 0; i < speed_names.size(); ++i) {
    VORN_TRY(member, speeds.req(speed_names[i]));
    VORN_TRY(pair, member.node().object({"drum", "horn"}));
    VORN_TRY(drum, number(pair, "drum", 0.0, 40.0));
    VORN_TRY(horn, number(pair, "horn", 0.0, 40.0));
    p.speeds[i] = {drum, horn};
  }
  VORN_TRY(default_member, object.req("default"));
  VORN_TRY(word, default_member.node().choice(speed_names));
  // The dereference relies on `choice` having admitted only words from `speed_names`, the same
  // table `rotary_speed` searches. Checking the word against another list would break that.
  p.default_speed = *rotary_speed(word);
  VORN_TRY(frequency, number(crossover, "frequency", 20.0, 20000.0));
  VORN_TRY(q, number(crossover, "q", 0.0001, 40.0));
  p.crossover_frequency = frequency;
  p.crossover_q = q;
  VORN_TRY(drum_member, object.req("drum"));
  VORN_TRY(drum, rotor(drum_member));
  VORN_TRY(horn_member, object.req("horn"));
  VORN_TRY(horn, rotor(horn_member));
  p.drum = drum;
  p.horn = horn;
  return {};
}

}  // namespace

// The match is exact, so "Fast" yields nullopt. Unlike `chorus_setting_named` it takes a bare name
// and leaves the caller to handle an unknown one.
std::optional<std::uint32_t> rotary_speed(std::string_view name) noexcept {
  for (std::uint32_t i = 0; i < speed_names.size(); ++i) {
    if (speed_names[i] == name) return i;
  }
  return std::nullopt;
}

Result<std::uint32_t> chorus_setting_named(Node node) {
  VORN_TRY(word, node.choice(chorus_names));
  for (std::uint32_t i = 0; i < chorus_names.size(); ++i) {
    if (chorus_names[i] == word) return i;
  }
  return 0;  // the choice admits only the three names
}

Result<vorn_dsp::organ_cabinet::Profile> cabinet(Node scanner_chorus, Node rotary_cabinet) {
  Profile p;
  if (auto read = scanner(scanner_chorus, p); !read) return std::unexpected(std::move(read.error()));
  if (auto read = rotary(rotary_cabinet, p); !read) return std::unexpected(std::move(read.error()));
  // Numbers can each be in range and still not fit together: a rotor with delay 0.05, doppler 0.05
  // and max_delay 0.001 passes `rotor`, yet its sweep reaches 0.1. This has to follow both reads,
  // since it looks at the finished Profile.
  if (!p.valid()) {
    return std::unexpected(rotary_cabinet.error(
        ErrorKind::Range, "every swept delay (delay plus its depth or doppler) must fit its max_delay"));
  }
  return p;
}

// Builds the error only; the caller has to return it.
DefinitionError refuse_cabinet(std::string_view path) {
  return DefinitionError::make(
      ErrorKind::Unsupported, std::string(path),
      "the scanner chorus and rotary cabinet run on Organ destinations; only a tonewheel voice (drawbars) compiles "
      "them");
}

}  // namespace vorn_instrument::compile::tonewheel
