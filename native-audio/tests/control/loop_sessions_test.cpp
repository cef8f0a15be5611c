// The looper's scripted sessions run twice in step: once against the core's
// scripted host, once on the real host, whose audio clock is rendered to the
// times the script reads and whose tempo is set as scripted. Every answer the
// real host gives is its own, so both loopers must ask for the same effects
// in the same order (timer ids aside: each host numbers its own).
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/drum_machine/kit.h"
#include "core/src/looper/debug_text.h"
#include "core/tests/looper/host.h"
#include "native-audio/src/control/host.h"
#include "native-audio/src/control/loop_host/host.h"
#include "test-support/src/host/rig.h"

namespace vorn_native_audio::control {
namespace {

namespace lp = vorn_core::looper;
namespace lf = vorn_core::loop_format;
namespace dm = vorn_core::drum_machine;
using E = lp::Effect;
using C = lp::Command;

// Seventeen significant digits give different text for any two different finite doubles, so even a
// one-bit difference in a time shows up as a mismatch. The longest result, such as
// -1.7976931348623157e+308, takes 24 characters and fits well within 40.
std::string num(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}
std::string num(const std::optional<double>& v) { return v ? num(*v) : std::string("none"); }

// One effect as both hosts must see it.
std::string describe(const lp::Effect& effect) {
  // The comparison sees only what is printed here: a field left out of a branch can differ between
  // the hosts without failing a test. Kinds that carry nothing to compare are reduced to their
  // name.
  return std::visit(
      [](const auto& e) -> std::string {
        using K = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<K, E::Now>) return "Now";
        if constexpr (std::is_same_v<K, E::Tempo>) return "Tempo";
        if constexpr (std::is_same_v<K, E::Meter>) return "Meter";
        if constexpr (std::is_same_v<K, E::CountIn>) return "CountIn";
        if constexpr (std::is_same_v<K, E::Changed>) return "Changed";
        if constexpr (std::is_same_v<K, E::NoteOn>)
          return "NoteOn " + num(e.when) + " " + num(e.midi) + " " + num(e.velocity) + " " +
                 std::to_string(e.track.value);
        if constexpr (std::is_same_v<K, E::NoteOff>)
          return "NoteOff " + num(e.when) + " " + num(e.midi) + " " + std::to_string(e.track.value);
        if constexpr (std::is_same_v<K, E::Cancel>) return "Cancel " + num(e.from);
        if constexpr (std::is_same_v<K, E::MoveTracks>) {
          std::string out = "MoveTracks";
          for (const auto& [from, to] : e.moves) out += " " + std::to_string(from.value) + ">" + std::to_string(to.value);
          return out;
        }
        if constexpr (std::is_same_v<K, E::Click>)
          return "Click " + num(e.when) + " " + num(e.beat) + " " + std::to_string(e.accent) + std::to_string(e.count);
        // Only the delay is compared; the id would differ even between two loopers in perfect
        // step.
        if constexpr (std::is_same_v<K, E::StartTimer>) return "StartTimer " + num(e.ms);
        if constexpr (std::is_same_v<K, E::CancelTimer>) return "CancelTimer";
        if constexpr (std::is_same_v<K, E::Publish>) {
          const lp::Publication& p = e.publication;
          return std::string("Publish ") + lp::mode_text(p.state) + " " + lp::phase_text(p.phase) + " " +
                 std::to_string(p.layers) + " " + num(p.beats) + " " + num(p.beat) + " " + std::to_string(p.waiting) +
                 std::to_string(p.count_in) + std::to_string(p.loop) + std::to_string(p.playable) + " " +
                 std::to_string(p.armed) + " " + p.message;
        }
        if constexpr (std::is_same_v<K, E::RecordAudio>)
          return "RecordAudio " + std::to_string(e.track.value) + " " + num(e.beat) + " " + num(e.when);
        if constexpr (std::is_same_v<K, E::StopAudio>) return "StopAudio " + num(e.when);
        if constexpr (std::is_same_v<K, E::PlayClip>) return "PlayClip " + e.id;
        if constexpr (std::is_same_v<K, E::DrumHits>) {
          std::string out = "DrumHits";
          for (const E::DrumHit& h : e.hits)
            out += " [" + std::to_string(h.voice) + " " + std::to_string(h.pad) + " " + std::to_string(h.step) + " " +
                   num(h.when) + " " + num(h.beat) + " " + num(h.velocity) + " " + num(h.sound.level) + " " +
                   (h.sound.sample ? std::to_string(*h.sound.sample) : std::string("-")) + "]";
          return out;
        }
        // A kind with no branch above ends up as "?", so two different unlisted kinds would look
        // equal. A new effect kind needs its own branch before these sessions can tell it apart.
        return "?";
      },
      effect.kind);
}

// The two sides of one session, moved on together.
class Lockstep {
 public:
  // Brings both sides to one starting point before anything is recorded. The real host takes the
  // script's tempo and a count-in of 0, is rendered to 1 second, and only then hands its clock to
  // the script, because the rendered time is the one both must share.
  explicit Lockstep(const lf::LoopData& loop)
      : rig_(make_rig()),
        looper_(make_looper()) {
    Host& host = *rig_.host;
    EXPECT_TRUE(host.set_count_in(0).has_value());
    host.loop()->tempo = scripted_.tempo;
    rig_.render_to(1.0);
    scripted_.now = host.now();
    // The real host's timing answers are the script's.
    for (const lp::Effect& e : {lp::Effect(E::Meter{}), lp::Effect(E::CountIn{}), lp::Effect(E::Tempo{})}) {
      const auto answer = host.loop_effect(e);
      EXPECT_TRUE(answer.has_value());
      const auto scripted = scripted_.answer(e);
      if (answer && scripted) {
        // std::get throws if either reply is not a Number, so these three questions must be
        // answered with numbers on both sides. The values are compared exactly, since any rounding
        // here would move later note times apart.
        EXPECT_EQ(std::get<lp::Reply::Number>(answer->kind).value, std::get<lp::Reply::Number>(scripted->kind).value)
            << describe(e);
      }
    }
    // The real host loads through its ordinary command path, the scripted one through its own run.
    // Effects asked for during loading are not part of the session, so the logs start empty after
    // it.
    auto loaded = host.loop_command(C::Load{lp::Document(loop), {}});
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error());
    EXPECT_TRUE(scripted_.run(looper_, C::Load{lp::Document(loop), {}}).has_value());
    scripted_.log.clear();
    real_.clear();
  }

  // Runs one command on both sides at the real clock's time.
  void run(C command, std::optional<double> at = std::nullopt) {
    // The scripted clock is copied from the real one before either looper runs. Nothing in this
    // method renders audio, so both sides work at the same moment.
    scripted_.now = now();
    const auto scripted = scripted_.run(looper_, command, at);
    EXPECT_TRUE(scripted.has_value()) << lp::debug_text(command);
    Host& host = *rig_.host;
    // The real side's operation is stepped by hand instead of through loop_command, so that each
    // effect can be written down before the host answers it. The command is moved here, which is
    // why the scripted side has to use it first.
    lp::Operation op = host.loop()->looper.begin_at(std::move(command), at);
    std::optional<lp::Answer> reply;
    std::uint32_t failures = 0;
    // The first advance gets no reply; each later one gets the answer to the effect just asked
    // for. The loop ends at the first outcome without an effect, and that outcome must be
    // Finished.
    for (;;) {
      lp::Outcome outcome = op.advance(std::move(reply));
      // A moved-from optional still counts as holding a value, so it is emptied by hand.
      reply.reset();
      if (const lp::Effect* effect = outcome.effect()) {
        real_.push_back(describe(*effect));
        auto answered = host.loop_effect(*effect);
        EXPECT_TRUE(answered.has_value()) << real_.back() << ": " << (answered ? "" : answered.error());
        // A refused effect is passed back to the looper as a numbered host error, so the operation
        // can run on and the log shows what followed.
        reply = answered ? lp::Answer(std::move(*answered)) : lp::Answer(std::unexpected(lp::HostError::host(++failures)));
        continue;
      }
      EXPECT_TRUE(std::holds_alternative<lp::Outcome::Finished>(outcome.kind)) << "the real side's run failed";
      break;
    }
  }
  // Renders the real host on by `seconds` and runs a tick there.
  void tick(double seconds = 0.025) {
    // Rendering moves the real clock, and run then reads it afresh, so the tick happens at the
    // time actually reached.
    rig_.render_to(now() + seconds);
    run(C::Tick{});
  }
  // Ticks until the playhead reaches `beat`.
  void run_to(double beat) {
    while (position() < beat) tick();
  }

  double now() const { return rig_.host->now(); }
  // Read from the scripted side's looper as its last command left it. The count has to carry on
  // past the loop end, since a session runs to beat 6 of a 4-beat loop. run_to needs playback to
  // be moving and may stop slightly after the beat asked for.
  double position() const { return looper_.state().use()->position; }
  // Both sides' effects, in order.
  std::vector<std::string> scripted() const {
    std::vector<std::string> out;
    for (const lp::Effect& e : scripted_.log) out.push_back(describe(e));
    return out;
  }
  const std::vector<std::string>& real() const { return real_; }
  std::size_t count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const std::string& e : real_) n += e.starts_with(prefix) ? 1 : 0;
    return n;
  }

 private:
  // The looper as the real host makes its own.
  static lp::Looper make_looper() {
    lp::Settings settings = loop_host::looper_settings();
    return lp::Looper::with_live_mixer(lp::Looper::create(settings));
  }
  static vorn_test::host::Rig make_rig() {
    auto made = vorn_test::host::make();
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
    return std::move(*made);
  }

  vorn_test::host::Rig rig_;
  looper_test::Host scripted_;
  // The scripted side's looper; the real side's lives inside the rig's host.
  lp::Looper looper_;
  std::vector<std::string> real_;
};

void expect_same(const Lockstep& session) {
  const std::vector<std::string> scripted = session.scripted();
  const std::vector<std::string>& real = session.real();
  const std::size_t n = std::min(scripted.size(), real.size());
  // The first differing effect is reported with its index, before the lengths are compared.
  // ASSERT_EQ leaves only this helper, so the calling test still goes on to its own counts.
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(real[i], scripted[i]) << "effect " << i;
  EXPECT_EQ(real.size(), scripted.size());
}

TEST(LoopSessions, PlaybackAcrossTheLoopEndAndAStopAsksTheSameOfBothHosts) {
  Lockstep session(looper_test::loop_of(
      4, {looper_test::note(1, 0), looper_test::note(2, 1, 1, 64), looper_test::note(3, 2.5, 0.5, 67)}));
  session.run(C::Play{});
  session.run_to(6.0);
  session.run(C::Locate{1.0});
  session.run_to(3.0);
  session.run(C::Stop{});
  expect_same(session);
  // Notes at beats 0, 1 and 2.5 of a 4-beat loop start at 0, 1, 2.5, 4 and 5 before beat 6, which
  // makes five. The minimum counts stop two equally silent logs from passing.
  EXPECT_GE(session.count("NoteOn "), 5u);
  EXPECT_GE(session.count("Publish "), 2u);
}

// The core's whole session: an 8-beat drum loop overdubbed for two laps with
// three keys, a pattern switch asked for at 5.3, finished and played on.
TEST(LoopSessions, AnOverdubOverDrumsWithAPatternSwitchAsksTheSameOfBothHosts) {
  lf::LoopData loop = looper_test::loop_of(8, {});
  loop.layers.clear();
  loop.version = 4;
  dm::DrumMachine drums;
  // Both patterns share lane 0 and differ in which lane has step 6: lane 2 in slot 0, lane 3 in
  // slot 1. The hits in the log therefore show which pattern was playing.
  for (const std::uint16_t slot : {std::uint16_t{0}, std::uint16_t{1}}) {
    auto p = dm::Pattern::make(slot);
    p.length = 32;
    p.lanes[0].steps = {looper_test::step_at(0), looper_test::step_at(16)};
    p.lanes[slot == 0 ? 2 : 3].steps = {looper_test::step_at(6)};
    drums.store(p);
  }
  loop.drums = drums;
  Lockstep session(loop);
  session.run(C::Play{});
  session.run(C::Record{});
  // Each key is held for about half a beat. Captures carry the clock's time after run_to returns,
  // not the exact beat, because the last tick may land a little late.
  for (const auto& [beat, midi] : {std::pair{1.0, 60.0}, std::pair{3.0, 64.0}, std::pair{5.0, 67.0}}) {
    session.run_to(beat);
    session.run(C::Capture{true, midi, 0.8, session.now()});
    session.run_to(beat + 0.5);
    session.run(C::Capture{false, midi, 0, session.now()});
  }
  session.run_to(5.3);
  session.run(C::Drum{dm::DrumEdit{dm::DrumEdit::Select{1}}, std::nullopt}, session.now());
  // Two laps of 8 beats end at 16, so 16.1 finishes just inside the third. Running on to 24.5 then
  // gives the new layer a lap to be heard in.
  session.run_to(16.1);
  session.run(C::Finish{});
  session.run_to(24.5);
  session.run(C::Stop{});
  expect_same(session);
  EXPECT_GE(session.count("DrumHits ["), 4u);
  EXPECT_GE(session.count("NoteOn "), 3u);
}

// A pad that plays a sample whose key needs more bits than a double holds:
// the real host is asked for the hit with the whole key.
TEST(LoopSessions, ASampledPadsHitCarriesItsWholeKeyThroughTheRealHost) {
  lf::LoopData loop = looper_test::loop_of(4, {});
  loop.layers.clear();
  loop.version = 4;
  dm::DrumMachine drums;
  auto p = dm::Pattern::make(0);
  p.length = 16;
  p.lanes[0].steps = {looper_test::step_at(0), looper_test::step_at(8)};
  drums.store(p);
  // The first 16 hex digits, 0020000000000001, are 2^53 + 1, and the 48 zeros fill the key up to
  // 64 digits.
  ASSERT_TRUE(drums.place_sample(0, dm::PadSample::make("0020000000000001" + std::string(48, '0'), "kick")));
  ASSERT_EQ(dm::pad_sound(&drums, 0).sample, (std::uint64_t{1} << 53) + 1);
  loop.drums = drums;
  Lockstep session(loop);
  session.run(C::Play{});
  session.run_to(3.0);
  session.run(C::Stop{});
  expect_same(session);
  // 2^53 + 1 is 9007199254740993, while the nearest double is 9007199254740992. A trip through a
  // double would change the last digit, and the search would find nothing. The closing bracket in
  // the search text pins the number to the end of a hit, where the sample is printed.
  std::size_t whole = 0;
  for (const std::string& e : session.real())
    if (e.starts_with("DrumHits [") && e.find(" 9007199254740993]") != std::string::npos) ++whole;
  EXPECT_GE(whole, 1u);
}

}  // namespace
}  // namespace vorn_native_audio::control
