#include "instrument/src/compile/organ_cabinet.h"
#include "instrument/src/compile/steps.h"

#include <array>
#include <string>
#include <utility>

namespace vorn_instrument::compile::tonewheel {
namespace {

using vorn_dsp::organ_cabinet::ChorusSetting;
using vorn_dsp::organ_cabinet::Profile;
using vorn_dsp::organ_cabinet::Rotor;

constexpr std::array<std::string_view, 3> speed_names = {"slow", "fast", "still"};
constexpr std::array<std::string_view, 3> chorus_names = {"off", "warm", "wide"};

Result<double> number(const Obj& object, std::string_view key, double lo, double hi) {
  READ(member, object.req(key));
  return number_in(member, lo, hi);
}

Result<ChorusSetting> setting(Node node) {
  READ(object, node.object({"mix", "depth"}));
  READ(mix, number(object, "mix", 0.0, 1.0));
  READ(depth, number(object, "depth", 0.0, 0.05));
  return ChorusSetting{mix, depth};
}

Result<Rotor> rotor(Node node) {
  READ(object, node.object({"initial_rate", "ramp", "delay", "max_delay", "doppler", "amplitude", "tremolo", "width"}));
  Rotor r;
  READ(initial_rate, number(object, "initial_rate", 0.0, 40.0));
  READ(ramp, number(object, "ramp", 0.001, 10.0));
  READ(delay, number(object, "delay", 0.0, 0.05));
  READ(max_delay, number(object, "max_delay", 0.001, 1.0));
  READ(doppler, number(object, "doppler", 0.0, 0.05));
  READ(amplitude, number(object, "amplitude", 0.0, 4.0));
  READ(tremolo, number(object, "tremolo", 0.0, 4.0));
  READ(width, number(object, "width", 0.0, 1.0));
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
  READ(object, node.object(
                   {"type", "input_gain", "rate", "delay", "max_delay", "initial", "ramp", "settings", "default"}));
  READ(settings_member, object.req("settings"));
  READ(settings, settings_member.node().object(chorus_names));
  for (std::size_t i = 0; i < chorus_names.size(); ++i) {
    READ(member, settings.req(chorus_names[i]));
    READ(s, setting(member));
    p.chorus_settings[i] = s;
  }
  READ(default_member, object.req("default"));
  READ(chosen, chorus_setting_named(default_member));
  p.default_chorus = chosen;
  READ(rate, number(object, "rate", 0.0, 40.0));
  READ(delay, number(object, "delay", 0.0, 0.05));
  READ(max_delay, number(object, "max_delay", 0.001, 1.0));
  READ(initial_member, object.req("initial"));
  READ(initial, setting(initial_member));
  READ(ramp, number(object, "ramp", 0.001, 10.0));
  READ(input_gain, number(object, "input_gain", 0.0, 4.0));
  p.chorus_rate = static_cast<float>(rate);
  p.chorus_delay = static_cast<float>(delay);
  p.chorus_max_delay = max_delay;
  p.chorus_initial = initial;
  p.chorus_ramp = ramp;
  p.input_gain = static_cast<float>(input_gain);
  return {};
}

Result<void> rotary(Node node, Profile& p) {
  READ(object, node.object({"type", "crossover", "drum", "horn", "speeds", "default"}));
  READ(crossover_member, object.req("crossover"));
  READ(crossover, crossover_member.node().object({"frequency", "q"}));
  READ(speeds_member, object.req("speeds"));
  READ(speeds, speeds_member.node().object(speed_names));
  for (std::size_t i = 0; i < speed_names.size(); ++i) {
    READ(member, speeds.req(speed_names[i]));
    READ(pair, member.node().object({"drum", "horn"}));
    READ(drum, number(pair, "drum", 0.0, 40.0));
    READ(horn, number(pair, "horn", 0.0, 40.0));
    p.speeds[i] = {drum, horn};
  }
  READ(default_member, object.req("default"));
  READ(word, default_member.node().choice(speed_names));
  p.default_speed = *rotary_speed(word);
  READ(frequency, number(crossover, "frequency", 20.0, 20000.0));
  READ(q, number(crossover, "q", 0.0001, 40.0));
  p.crossover_frequency = frequency;
  p.crossover_q = q;
  READ(drum_member, object.req("drum"));
  READ(drum, rotor(drum_member));
  READ(horn_member, object.req("horn"));
  READ(horn, rotor(horn_member));
  p.drum = drum;
  p.horn = horn;
  return {};
}

}  // namespace

std::optional<std::uint32_t> rotary_speed(std::string_view name) noexcept {
  for (std::uint32_t i = 0; i < speed_names.size(); ++i) {
    if (speed_names[i] == name) return i;
  }
  return std::nullopt;
}

Result<std::uint32_t> chorus_setting_named(Node node) {
  READ(word, node.choice(chorus_names));
  for (std::uint32_t i = 0; i < chorus_names.size(); ++i) {
    if (chorus_names[i] == word) return i;
  }
  return 0;  // the choice admits only the three names
}

Result<vorn_dsp::organ_cabinet::Profile> cabinet(Node scanner_chorus, Node rotary_cabinet) {
  Profile p;
  if (auto read = scanner(scanner_chorus, p); !read) return std::unexpected(std::move(read.error()));
  if (auto read = rotary(rotary_cabinet, p); !read) return std::unexpected(std::move(read.error()));
  if (!p.valid()) {
    return std::unexpected(rotary_cabinet.error(
        ErrorKind::Range, "every swept delay (delay plus its depth or doppler) must fit its max_delay"));
  }
  return p;
}

DefinitionError refuse_cabinet(std::string_view path) {
  return DefinitionError::make(
      ErrorKind::Unsupported, std::string(path),
      "the scanner chorus and rotary cabinet run on Organ destinations; only a tonewheel voice (drawbars) compiles "
      "them");
}

}  // namespace vorn_instrument::compile::tonewheel
