/*
 * Follows a page message from JSON text to the session command built for it, or to the text of its
 * refusal. `message` decodes the JSON and `outcome` passes the result to `request` and reduces it
 * to one string, so a table can hold command names and refusals side by side. Other tests look
 * inside the built commands, check when live input is accepted, and send an input gain to a
 * running session to see that it survives.
 */
#include "desktop/src/request.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "desktop/tests/support/session.h"
#include "native-window/src/view/input_source.h"

namespace {

namespace json = vorn_base::json;
namespace session = vorn_native_window::session;
using vorn_desktop::request;
using vorn_desktop::require_live_input_ready;
using vorn_desktop_protocol::Message;

// The text must parse and decode, since the result is dereferenced in either case. A refusal seen
// through this helper therefore comes from `request` and not from the decoder.
Message message(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  auto read = Message::read(*parsed);
  EXPECT_TRUE(read) << text << ": " << read.error();
  return std::move(*read);
}

// The session command's name, or the refusal.
std::string outcome(Message m) {
  auto built = request(std::move(m), nullptr);
  if (!built) return built.error();
  return session::name(*built);
}

TEST(Request, ChecksEachKindAsTheSessionNeedsIt) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The wrapping `{"k":""}` takes 8 characters, so with this filler the object is exactly
  // 1,048,576 bytes, the largest accepted. The rows that add one more "x" are one byte over and
  // refused.
  const std::string exact(1'048'576 - 8, 'x');
  // Many rows sit on a limit or just past it: velocity 1.0 passes and 1.0000001 does not, a bend
  // of 48 passes and 48.000001 does not. Negative zero counts as zero. Mixer strip 7 with an
  // unknown key gets the general refusal, while strip 6 gets the one about the key, so the strip
  // is checked first. A loop action with a ticket becomes a different command from one without.
  // The input gain of 30 passes at this stage.
  const std::vector<Case> cases{
      {R"({"type":"on","midi":60,"velocity":1.0})", "PositionedOn"},
      {R"({"type":"on","midi":60,"velocity":1.0000001})", "Invalid desktop command"},
      {R"({"type":"on","midi":60,"velocity":0.5,"y":0.5})", "PositionedOn"},
      {R"({"type":"on","midi":60,"velocity":-0.0})", "PositionedOn"},
      {R"({"type":"on","midi":128,"velocity":0.5})", "Invalid desktop command"},
      {R"({"type":"off","midi":128})", "Invalid desktop command"},
      {R"({"type":"mixer","strip":7,"key":"nope","value":0})", "Invalid desktop command"},
      {R"({"type":"mixer","strip":6,"key":"Level","value":0})", "Unknown mixer key"},
      {R"({"type":"mixer","strip":6,"key":"high","value":0})", "SetMixer"},
      {R"({"type":"initialize","settings":[]})", "Invalid desktop command"},
      {R"({"type":"initialize","settings":{"k":")" + exact + R"("}})", "InitializePreferences"},
      {R"({"type":"initialize","settings":{"k":")" + exact + R"(x"}})", "Invalid desktop command"},
      {R"({"type":"scene","scene":{"k":")" + exact + R"(x"},"chosen":true})", "Invalid desktop command"},
      {R"({"type":"scene","scene":{"k":")" + exact + R"("},"chosen":true})", "SongScene"},
      {R"({"type":"bend","semitones":48})", "Bend"},
      {R"({"type":"bend","semitones":-48})", "Bend"},
      {R"({"type":"bend","semitones":48.000001})", "Invalid desktop command"},
      {R"({"type":"drag","midi":60,"x":0,"y":0,"bend":-48.5,"voice":1})", "Invalid desktop command"},
      {R"({"type":"audioOffset","ms":250})", "AudioOffset"},
      {R"({"type":"audioOffset","ms":-250.01})", "Invalid desktop command"},
      {R"({"type":"loop","action":"play","ticket":4})", "LoopRequest"},
      {R"({"type":"loop","action":"play"})", "Loop"},
      {R"({"type":"drumHit","pad":40,"velocity":1})", "Invalid desktop command"},
      {R"({"type":"drumHit","pad":36,"velocity":1})", "DrumHit"},
      {R"({"type":"audioDevice","deviceId":null})", "AudioDevice"},
      {R"({"type":"audioDevice","deviceId":""})", "Invalid desktop command"},
      {R"({"type":"audioDevice","deviceId":")" + std::string(1025, 'd') + R"("})", "Invalid desktop command"},
      {R"({"type":"midiSelect","id":")" + std::string(513, 'm') + R"("})", "Invalid desktop command"},
      {R"({"type":"midiConfigure","configuration":{"root":12,"scale":0,"inKey":false}})", "Invalid desktop command"},
      {R"({"type":"tempo","bpm":240})", "Tempo"},
      {R"({"type":"tempo","bpm":29.9})", "Invalid desktop command"},
      {R"({"type":"countIn","bars":3})", "Invalid desktop command"},
      {R"({"type":"organ","registration":"jazz","chorus":"warm","rotary":"spin"})", "Invalid organ settings"},
      {R"({"type":"sound","attack":0.001,"release":1,"brightness":1,"volume":1,"reverb":0})",
       "Invalid desktop command"},
      {R"({"type":"sound","attack":0.002,"release":15,"brightness":4,"volume":1,"reverb":1})", "SetSound"},
      {R"({"type":"audioInput","track":6})", "Invalid desktop command"},
      {R"({"type":"audioInput","track":5,"firstChannel":64})", "Invalid desktop command"},
      {R"({"type":"audioInput","track":5,"gainDb":30})", "AudioInput"},
      {R"({"type":"renameTrack","track":6,"name":"x"})", "Invalid desktop command"},
      {R"({"type":"instrument","id":")" + std::string(65, 'i') + R"("})", "Invalid desktop command"},
      {R"({"type":"instrument","id":"glass"})", "SelectInstrument"},
      {R"({"type":"instrument","id":"not-held"})", "No library instrument is called 'not-held'."},
      {R"({"type":"spectrum","strip":9})", "SetSpectrum"},
      {R"({"type":"testOutput"})", "Invalid desktop command"},
      {R"({"type":"library"})", "Invalid desktop command"},
  };
  // The printed text is cut to 120 characters because some rows are over a megabyte long.
  for (const Case& c : cases) EXPECT_EQ(outcome(message(c.text)), c.expected) << c.text.substr(0, 120);
}

// JSON has no way to write these values, so the messages are built directly. NaN is the awkward
// one: it compares false with both ends of a range, so a check that only asks whether a value is
// too low or too high would let it through.
TEST(Request, NumbersThatAreNotFiniteAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(outcome(Message{Message::AudioOffset{nan}}), "Invalid desktop command");
  EXPECT_EQ(outcome(Message{Message::Bend{std::numeric_limits<double>::infinity()}}), "Invalid desktop command");
  // Note and velocity are both valid here, so the refusal can only come from the optional
  // position.
  EXPECT_EQ(outcome(Message{Message::On{.midi = 60, .velocity = 0.5, .x = nan, .y = {}, .age = {}}}),
            "Invalid desktop command");
  EXPECT_EQ(outcome(Message{Message::Mixer{.strip = 0, .key = "level", .value = nan}}), "Invalid desktop command");
}

TEST(Request, CommandsCarryWhatThePageSent) {
  auto hit = request(message(R"({"type":"drumHit","pad":36,"velocity":0.5})"), nullptr);
  ASSERT_TRUE(hit);
  const auto& h = std::get<session::command::DrumHit>(*hit);
  EXPECT_EQ(h.velocity, 0.5);
  // The page sent only pad and velocity; strength, quantize and erase show the values filled in
  // for fields left out.
  EXPECT_EQ(h.strength, 1.0);
  EXPECT_EQ(h.quantize, vorn_core::drum_machine::Quantize::Sixteenth);
  EXPECT_FALSE(h.erase);

  auto input = request(message(R"({"type":"audioInput","track":2,"source":"mono2","gainDb":-3})"), nullptr);
  ASSERT_TRUE(input);
  const auto& a = std::get<session::command::AudioInput>(*input);
  EXPECT_EQ(a.track, 2u);
  ASSERT_TRUE(a.source);
  // The page counts channels from one and the session from zero, so "mono2" is channel 1.
  EXPECT_EQ(std::get<vorn_native_window::view::input::Mono>(*a.source).channel, 1);
  EXPECT_EQ(a.gain_db, -3.0);

  auto ticketed = request(message(R"({"type":"loop","action":"stop","ticket":9})"), nullptr);
  ASSERT_TRUE(ticketed);
  // The ticket travels on as the request number, 9 in and 9 out.
  EXPECT_EQ(std::get<session::command::LoopRequest>(*ticketed).request, 9u);

  auto strip = request(message(R"({"type":"spectrum","strip":3})"), nullptr);
  EXPECT_EQ(std::get<session::command::SetSpectrum>(*strip).strip, 3u);
}

// One acceptance and five different refusals. Each status below starts as a copy of the accepted
// one with a single thing changed, so the refusal can be put down to that change or to the phase
// number passed with it.
TEST(LiveInputReadiness, FiveOutcomes) {
  session::Status ready;
  ready.running = true;
  ready.host.emplace();
  EXPECT_TRUE(require_live_input_ready(1, ready));

  session::Status failed = ready;
  failed.error = "The device broke.";
  EXPECT_EQ(require_live_input_ready(1, failed).error(), "The device broke.");

  session::Status closed = ready;
  closed.done = true;
  EXPECT_EQ(require_live_input_ready(7, closed).error(), "VORN is closing.");
  // The status is the good one here, so phase 3 alone is enough to report closing, just as phase 8
  // alone reports stopped audio.
  EXPECT_EQ(require_live_input_ready(3, ready).error(), "VORN is closing.");
  EXPECT_EQ(require_live_input_ready(8, ready).error(), "Native audio has stopped. Reload VORN to reconnect.");

  session::Status silent = ready;
  // The accepted status has no output record at all. A missing record does not block playing; one
  // that says the output is unavailable does.
  silent.output.emplace();
  silent.output->available = false;
  EXPECT_EQ(require_live_input_ready(1, silent).error(),
            "Audio output is unavailable. Choose an output in Audio & MIDI before playing.");

  session::Status loading = ready;
  loading.storage.loading = true;
  // Two routes to the same message: phase 0 with a good status, and phase 1 while storage is still
  // loading.
  for (const auto& [phase, status] : {std::pair{std::uint8_t{0}, ready}, std::pair{std::uint8_t{1}, loading}}) {
    EXPECT_EQ(require_live_input_ready(phase, status).error(),
              "Your session is still loading. Wait before playing or connecting MIDI.");
  }
}

// An out-of-range gain reaches the session, which refuses it and plays on.
TEST(Request, AnInputGainOutOfRangeLeavesTheSessionRunning) {
  vorn_desktop_test::Session s;
  auto built = request(message(R"({"type":"audioInput","track":0,"gainDb":30})"), nullptr);
  ASSERT_TRUE(built);
  // Building the command succeeds, as in the table above, so the range check on the gain is left
  // to the session.
  ASSERT_TRUE(s.handle().try_send(std::move(*built)));
  // A valid command queued behind the gain, so the session has ordinary work to take up after the
  // refusal.
  ASSERT_TRUE(s.handle().try_send(session::command::Tempo{101}));
  // The session is still there to answer a request after the refused gain.
  auto save = s.handle().request_link(session::link_setting::Status{});
  ASSERT_TRUE(save) << save.error();
  auto answer = save->wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(answer.has_value());
  // The refused gain must not show up as a session error either, since `require_live_input_ready`
  // turns such an error into a refusal to play.
  EXPECT_FALSE(s.handle().snapshot().error) << *s.handle().snapshot().error;
  EXPECT_EQ(s.desktop->lifecycle().phase(), vorn_native_window::view::lifecycle::Phase::Ready);
}

// A gain too large for a double never decodes: nothing reaches the session.
TEST(Request, AGainBeyondADoubleIsRefusedByThePage) {
  // The largest double is about 1.8e308. The text is still well-formed JSON and parses; it is
  // reading it as a message that fails.
  auto parsed = json::parse(R"({"type":"audioInput","track":0,"gainDb":1e400})");
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(Message::read(*parsed));
}

}  // namespace
