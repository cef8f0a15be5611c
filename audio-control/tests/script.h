// A scripted host for voice operations: it answers every effect the way the
// live host would and writes down, in order, what it was asked to do.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "audio-control/src/owner.h"
#include "audio-control/src/session.h"

namespace vorn_audio_control::testing {

using session::TimerId;
namespace family = vorn_dsp::family;
using VoiceCommand = vorn_audio_render::voice::Command;

// The variant alternative picks the wording: a release, a render, or a start for all the rest.
// Numbers go through %g, which keeps six significant digits and drops trailing zeros, so a time of
// 1.0 is logged as 1 and expected strings in the tests must be written that way.
inline std::string describe(const VoiceCommand& command) {
  namespace rv = vorn_audio_render::voice;
  char text[96];
  const rv::Address a = rv::address_of(command);
  if (const auto* r = std::get_if<rv::Release>(&command)) {
    std::snprintf(text, sizeof text, "release %u/%u at %g level %g for %g", a.slot, a.owner, r->time, r->level,
                  r->seconds);
  } else if (const auto* r = std::get_if<rv::Render>(&command)) {
    // Written as kind, mode and up to three numbers, 0 where the kind has none.
    struct Row {
      std::uint64_t mode = 0;
      double x = 0.0, y = 0.0, z = 0.0;
    };
    namespace render = vorn_dsp::render;
    // Rows are filled by position, so the order inside the braces is the order in the log.
    // SetModePitch and SetLevel put the value before the start time, while the two envelopes put
    // their time first. An alternative with no branch of its own logs mode 0 and three zeros.
    const Row row = std::visit(
        [](const auto& c) -> Row {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, render::TineEnvelope>) return {0, c.start, c.level, c.seconds};
          else if constexpr (std::is_same_v<C, render::ReleaseEnvelope>) return {0, c.at, c.level, c.seconds};
          else if constexpr (std::is_same_v<C, render::SetModePitch>) return {c.mode, c.value, c.start, c.seconds};
          else if constexpr (std::is_same_v<C, render::SetLevel>) return {0, c.value, c.start, c.seconds};
          else if constexpr (std::is_same_v<C, render::SetModeEnd>) return {c.mode, c.time};
          else if constexpr (std::is_same_v<C, render::StopModeNow>) return {c.mode};
          else return {};
        },
        r->command);
    // The kind is the index of the alternative in the render command variant, so reordering that
    // variant changes the strings the tests expect.
    std::snprintf(text, sizeof text, "render %u/%u kind %u mode %u %g %g %g", a.slot, a.owner,
                  static_cast<unsigned>(r->command.index()), static_cast<unsigned>(row.mode), row.x, row.y, row.z);
  } else {
    std::snprintf(text, sizeof text, "start %u/%u kind %u", a.slot, a.owner,
                  static_cast<unsigned>(rv::kind_of(command)));
  }
  return text;
}

struct Script {
  std::vector<std::string> log;
  std::vector<VoiceCommand> pushed;
  std::optional<std::size_t> room;  // pushes accepted before the queue is full
  double clock = 1.0;
  std::optional<float> gain;
  std::optional<std::string> cancel_error;
  std::optional<std::string> timer_error;
  TimerId timers = 0;
  // Called in the middle of a clock reading, which lets a test change the session while a run is
  // waiting for its answer.
  std::function<void()> on_now;

  // The overload of on is chosen by the effect's type. All overloads return the same Reply type,
  // as std::visit requires.
  session::VoiceReply answer(const session::VoiceEffect& effect) {
    return std::visit([this](const auto& e) { return on(e); }, effect);
  }

 private:
  using Reply = session::VoiceReply;

  Reply on(const session::effect::Command& e) {
    // Testing for 0 before the decrement keeps the unsigned count from wrapping. With room at 1
    // the first command is accepted and the next gets Full; a refused command is logged as full
    // and not added to pushed. With room unset, nothing is refused.
    if (room && *room == 0) {
      log.push_back("full");
      return session::reply::Full{};
    }
    if (room) --*room;
    log.push_back(describe(e.queued()));
    pushed.push_back(e.queued());
    return session::reply::Done{};
  }
  Reply on(const session::effect::Now&) {
    log.push_back("now");
    // The hook runs before the reply is built, so a clock it sets is the one returned.
    if (on_now) on_now();
    return session::reply::Time{clock};
  }
  Reply on(const session::effect::CancelPendingSources&) {
    log.push_back("cancel sources");
    if (cancel_error) return session::reply::Failed{*cancel_error};
    return session::reply::Done{};
  }
  Reply on(const session::effect::OrganRelease& e) {
    log.push_back(note("organ release", e.slot, e.generation, e.time));
    return session::reply::Done{};
  }
  Reply on(const session::effect::OrganStop& e) {
    log.push_back(note("organ stop", e.slot, e.generation, e.time));
    return session::reply::Done{};
  }
  Reply on(const session::effect::RhodesGain&) {
    log.push_back("gain");
    return session::reply::Gain{gain};
  }
  Reply on(const session::effect::StartTimer& e) {
    char text[48];
    std::snprintf(text, sizeof text, "timer %g ms", e.delay_ms);
    log.push_back(text);
    // The request is already in the log when it fails, and a failure uses up no id. The increment
    // comes first, so timers at 0 gives id 1 and timers at 8 gives id 9.
    if (timer_error) return session::reply::Failed{*timer_error};
    return session::reply::Timer{++timers};
  }
  Reply on(const session::effect::ClearTimer& e) {
    log.push_back("clear timer " + std::to_string(e.id));
    return session::reply::Done{};
  }
  Reply on(const session::effect::ForgetOrganKey& e) {
    log.push_back(note("forget organ key", e.slot, e.generation));
    return session::reply::Done{};
  }
  Reply on(const session::effect::Ended& e) {
    log.push_back("ended " + std::to_string(e.voice_id));
    return session::reply::Done{};
  }

  // Without a time the "at" part is left out. A time of negative zero prints as -0, so the log can
  // tell it from 0.
  static std::string note(const char* what, std::uint32_t slot, std::uint32_t generation,
                          std::optional<double> time = std::nullopt) {
    char text[80];
    if (time) {
      std::snprintf(text, sizeof text, "%s %u/%u at %g", what, slot, generation, *time);
    } else {
      std::snprintf(text, sizeof text, "%s %u/%u", what, slot, generation);
    }
    return text;
  }
};

// A small stock profile: modes 1 and 3 sound, with detunes 5 and -7 cents.
inline vorn_dsp::instrument::InstrumentProfile two_modes() {
  // The tests count on these values: a release at time 1 is expected at level 0.8 and to last
  // until 1.5.
  vorn_dsp::instrument::InstrumentProfile p;
  p.mode_mask = 0b101;
  p.modes[0].detune = 5.0;
  p.modes[2].detune = -7.0;
  p.attack = 0.01;
  p.peak = 0.8;
  p.release = 0.5;
  return p;
}

// Each call draws an id from the shared owner counter and dereferences it unchecked, so the
// counter must not be exhausted. Tests that compare owner ids have to count these calls too.
inline Voice voice_for(std::uint32_t slot, std::uint32_t generation, family::Kind kind = family::Kind::Modal,
                       std::optional<std::uint32_t> instrument = std::nullopt, double start = 0.0,
                       std::optional<double> ring = std::nullopt) {
  return Voice::build(*next_owner(), slot, generation, instrument, kind, start, ring, two_modes(), 0.3, vorn_base::TrackIndex{}, no_pad);
}

}  // namespace vorn_audio_control::testing
