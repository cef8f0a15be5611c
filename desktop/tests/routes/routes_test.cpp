/*
 * Sends desktop messages through routes::route against a running session and checks either the
 * refusal text or the kind of message that comes back. Tests go through a fixture that builds a
 * routing context, starts the route as a job on the session's runtime and waits for its reply. A
 * reply has three outcomes: an error text, a success with no message, and a success that carries
 * one. Readiness and an opening song are session state that lasts for the rest of a test, so the
 * order of requests inside a test is part of what it proves.
 */
#include "desktop/src/routes/routes.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "desktop/tests/support/session.h"
#include "native-window/src/songs/published.h"
#include "native-window/src/view/library_source.h"
#include "test-support/src/shell/jobs.h"

namespace {

namespace routes = vorn_desktop::routes;
namespace protocol = vorn_desktop_protocol;
namespace native = vorn_native_window::songs;
using M = protocol::Message;
using vorn_desktop_test::eventually;
using vorn_desktop_test::Session;
using vorn_desktop::waiters::Reply;

struct Routed : Session {
  using Session::Session;

  // Built afresh for each request, so a test can change its own copy, as the chooser test does,
  // without affecting later calls. The runtime goes in as a raw pointer, so the session must
  // outlive the job. No chooser is set here, which is why ChooseOutput is refused when sent
  // through route().
  routes::Context context() {
    routes::Context c;
    c.desktop = desktop;
    c.songs = songs;
    c.runtime = runtime.get();
    // Only the revision and the accepted flag are carried over. Refusal, selection, region and
    // clipboard stay empty, so a test can't learn anything about the session from those fields of
    // a receipt.
    c.conversions.edit_receipt = [](vorn_native_window::session::NoteActionResult r) -> vorn_base::Result<protocol::EditReceipt> {
      return protocol::EditReceipt{.revision = r.revision, .accepted = r.accepted, .refusal = {}, .selection = {},
                                   .region = {}, .clipboard = {}};
    };
    c.conversions.sound_description = [](vorn_native_window::view::sound::SoundView) -> vorn_base::Result<protocol::sound::SoundDescription> {
      return protocol::sound::SoundDescription{};
    };
    return c;
  }

  Reply route(M::Kind kind) {
    auto done = vorn_test::start(*runtime, routes::route(context(), M{std::move(kind)}));
    EXPECT_TRUE(vorn_test::settles(done));
    return done.get();
  }

  // The page has sent its settings: the session reads as ready.
  void make_ready() {
    // An ASSERT in a helper leaves only the helper: the calling test goes on after a failure here.
    ASSERT_TRUE(handle().try_send(vorn_native_window::session::command::InitializePreferences{vorn_base::json::Value::object()}));
    // Sending only hands the command over, so readiness is polled instead of being read once.
    ASSERT_TRUE(eventually([&] { return routes::ready(*desktop); }));
  }

  // Publishes a switch from song a to song b that stops at the swapped step. Nothing in the test
  // moves it on, so the song counts as opening until the test ends.
  void song_opening() {
    native::Published published = songs->published();
    published.set(native::Phase{native::Switch{.from = "a", .to = "b", .step = native::OpeningStep::swapped}}, "a");
  }
};

// A success gives a fixed text instead of an error that isn't there, so an unexpected answer shows
// up as a readable mismatch.
std::string refusal(const Reply& reply) { return reply ? std::string("(answered)") : reply.error(); }

// The checks run from the outside in: the request succeeded, it carries a message, and the message
// is of this form. A refusal or an empty success stops early and gives false, so nothing is
// dereferenced before it is checked.
template <class Form>
bool holds(const Reply& reply) {
  return reply && *reply && std::holds_alternative<Form>(**reply);
}

vorn_core::drum_machine::DrumEdit record_hit() {
  return vorn_core::drum_machine::DrumEdit{.command = vorn_core::drum_machine::DrumEdit::RecordHit{}};
}

// The session is never made ready here, yet each row gets the text for its own field. 1025 bytes
// is one more than the 1024 that the next test gets past the same check, and 64 and 2048 are
// refused where 256 is taken.
TEST(Routes, FieldChecksRefuseBeforeTheSessionIsAsked) {
  Routed s;
  const struct {
    const char* what;
    M::Kind kind;
    std::string_view text;
  } refused[] = {
      {"empty device id", M::SelectOutput{std::string()}, routes::text::invalid_device},
      {"1025-byte device id", M::SelectOutput{std::string(1025, 'd')}, routes::text::invalid_device},
      {"buffer 64", M::OutputBuffer{64}, routes::text::invalid_buffer},
      {"buffer 2048", M::OutputBuffer{2048}, routes::text::invalid_buffer},
      {"take id with a space", M::AudioPeaks{"take one"}, routes::text::invalid_take},
      {"65-character take id", M::AudioPeaks{std::string(65, 't')}, routes::text::invalid_take},
      {"a recall as MIDI", M::Recall{{vorn_core::recall::RecallAction::Midi{}}}, "Invalid desktop command"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(refusal(s.route(r.kind)), r.text) << r.what;
  }
}

TEST(Routes, OutputChangesAnswerTheWorkersState) {
  Routed s;
  // No device at all is a valid choice, while the empty string above is refused: absent and empty
  // are different requests.
  EXPECT_TRUE(holds<protocol::OutputState>(s.route(M::SelectOutput{std::nullopt})));
  EXPECT_TRUE(holds<protocol::OutputState>(s.route(M::OutputBuffer{256})));
  // The longest identity reaches the worker, which knows no such device.
  const auto longest = s.route(M::SelectOutput{"virtual:" + std::string(1016, 'd')});
  // The prefix has 8 bytes and 1016 more make 1024, so the id passes the length check. The refusal
  // is therefore about the device and not invalid_device.
  EXPECT_EQ(refusal(longest), "This output device is no longer connected.");
}

TEST(Routes, EditsWaitForTheSessionAndALivePadIsNoEdit) {
  Routed s;
  EXPECT_EQ(refusal(s.route(M::Drum{record_hit(), std::nullopt})), routes::text::edit_loading);
  EXPECT_EQ(refusal(s.route(M::CaptureLoop{})), routes::text::capture_loading);
  EXPECT_EQ(refusal(s.route(M::Recall{{vorn_core::recall::RecallAction::Listen{}}})), routes::text::recall_loading);
  // Peaks have no readiness check: the session is asked and has none.
  const auto peaks = s.route(M::AudioPeaks{"take-1_a"});
  ASSERT_TRUE(peaks) << peaks.error();
  EXPECT_FALSE(peaks->has_value());
  s.make_ready();
  // The same hit got edit_loading before the session was ready and gets live_pad now, which shows
  // that readiness is checked before the kind of edit.
  EXPECT_EQ(refusal(s.route(M::Drum{record_hit(), std::nullopt})), routes::text::live_pad);
  EXPECT_TRUE(holds<protocol::LoopCapture>(s.route(M::CaptureLoop{})));
}

TEST(Routes, ASongOpeningHoldsKeepingAndLoadingButNotListening) {
  Routed s;
  s.song_opening();
  // The admission comes before the live input check, which would refuse too.
  EXPECT_EQ(refusal(s.route(M::LoadLoop{})), "One moment: a song is opening.");
  // Recall has a readiness check of its own, so the session is made ready first. That leaves the
  // opening song as the reason Keep is held.
  s.make_ready();
  EXPECT_EQ(refusal(s.route(M::Recall{{vorn_core::recall::RecallAction::Keep{}}})), "One moment: a song is opening.");
  // Only this one refusal is ruled out; the test leaves open how Listen is answered otherwise.
  EXPECT_NE(refusal(s.route(M::Recall{{vorn_core::recall::RecallAction::Listen{}}})), "One moment: a song is opening.");
}

TEST(Routes, TheLibraryAnswersAtOnceOrSaysThereIsNone) {
  Routed s(false);
  EXPECT_EQ(refusal(s.route(M::Library{})), routes::text::no_library);
  // A default-constructed catalog is enough: the answer depends on a source being set, and the
  // route reads it when the request comes.
  s.desktop->catalog = vorn_native_window::view::library::reading(vorn_native_window::view::library::published::Catalog());
  EXPECT_TRUE(holds<protocol::LibraryState>(s.route(M::Library{})));
}

TEST(Routes, TheRecallPanelProposesAMidiFileAndACancelAnswersNull) {
  Routed s(false);
  const auto panel = routes::recall_midi_panel(s.shell);
  EXPECT_EQ(panel.title, "Save recalled MIDI");
  EXPECT_EQ(panel.proposed_name, "VORN Recall.mid");
  ASSERT_TRUE(panel.filter);
  EXPECT_EQ(panel.filter->name, "MIDI file");
  EXPECT_EQ(panel.filter->extensions, (std::vector<std::string>{"mid", "midi"}));
  EXPECT_EQ(panel.parent, "main");
  bool asked = false;
  // The lambda takes the place of showing the panel and reports success without passing on a
  // choice. The asked flag proves that the empty reply came after the panel was requested and not
  // from skipping it.
  auto saved = vorn_test::start(*s.runtime, routes::save_recalled_midi(
                                                *s.runtime, s.shell, {},
                                                [&](const vorn_platform::shell::FilePanel& p, const auto&) {
                                                  asked = p.title == "Save recalled MIDI";
                                                  return vorn_base::Result<void>{};
                                                }));
  ASSERT_TRUE(vorn_test::settles(saved));
  const auto reply = saved.get();
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->has_value());
  EXPECT_TRUE(asked);
}

TEST(Routes, TheChooserOpensOverMainAndAChoiceSelectsTheDevice) {
  Routed s;
  EXPECT_EQ(refusal(s.route(M::ChooseOutput{10, 10})), "Invalid desktop command");  // no chooser this run
  auto context = s.context();
  context.chooser = vorn_desktop::outputs::desktop_chooser(s.shell, *s.runtime, s.desktop, s.start.device.layer);
  // The second entry is the virtual backend's device.
  s.shell.answer_popup(vorn_desktop::outputs::item_id(vorn_desktop::outputs::MENU.load(), 1));
  // The popup's answer is set before the job starts, so it is there when the chooser opens. Index
  // 1 is the second entry, as entries count from 0.
  auto done = vorn_test::start(*s.runtime, routes::route(context, M{M::ChooseOutput{10, 10}}));
  ASSERT_TRUE(vorn_test::settles(done));
  const auto reply = done.get();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_FALSE(reply->has_value());
  // The choice reaches the handler on the main thread.
  EXPECT_EQ(s.shell.run_main_jobs(), 1u);
  // The selection is applied by the session after the main thread job has handed it over, so the
  // snapshot is polled until it names a device.
  EXPECT_TRUE(eventually([&] {
    const auto status = s.handle().snapshot();
    return status.output && status.output->device_id.has_value();
  }));
  auto refused = vorn_test::start(*s.runtime, routes::route(context, M{M::ChooseOutput{-1, 10}}));
  ASSERT_TRUE(vorn_test::settles(refused));
  EXPECT_EQ(refusal(refused.get()), "Invalid output chooser position.");
}

}  // namespace
