/*
 * Checks how a host chooses instruments, from parsing an id to the sounds, notes and revisions a
 * change leaves behind. A selection command runs as an operation that yields one effect at a time
 * and waits for a reply before it goes on. The comparison test feeds such operations once from a
 * scripted answerer and once from a real host, and expects the same effects and the same outcome.
 * The remaining tests change instruments through the host or hand it single effects, where the
 * order counts: effects share the host's state and an incoming-sound slot owned by the caller.
 */
#include "native-audio/src/control/instrument_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "native-audio/src/control/host.h"
#include "test-support/src/host/rig.h"

namespace vorn_native_audio::control {
namespace {

namespace sel = vorn_core::instrument_selection;
namespace json = vorn_base::json;
using instrument_host::Builtin;
using instrument_host::Choice;
using instrument_host::Custom;
using vorn_dsp::instrument::Instrument;
using vorn_test::host::Rig;

// The flag picks one of two kinds of host: an interactive one without a capture, which has a
// looper, or a finite one with a capture of 1 s, which has none.
Rig rig_of(bool interactive = true) {
  auto made = vorn_test::host::make({interactive, !interactive, 1.0, std::nullopt});
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  return std::move(*made);
}

sel::FieldValue num(double v) { return sel::FieldValue(v); }

TEST(InstrumentChoice, IdsParseByTheRulesAndThePianoSwitch) {
  struct Case {
    std::string id;
    std::optional<Choice> choice;
  };
  // Parsing looks only at the form of an id. A well-formed id that names no built-in becomes a
  // Custom without a check that such an instrument exists, as "a" shows. The 64 and 65 character
  // rows mark the length limit from both sides.
  const std::vector<Case> cases = {
      {"glass", Choice(Builtin{Instrument::Glass})},
      {"piano", Choice(Builtin{Instrument::Piano})},
      {"lofi", Choice(Builtin{Instrument::Felt})},
      {"bedroom-felt", Choice(Custom{"bedroom-felt"})},
      {"vorn-piano", Choice(Custom{"vorn-piano"})},
      {"a", Choice(Custom{"a"})},
      {std::string(64, 'x'), Choice(Custom{std::string(64, 'x')})},
      {std::string(65, 'x'), std::nullopt},
      {"Glass", std::nullopt},
      {"", std::nullopt},
      {"9lives", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Choice::from_id(c.id), c.choice) << c.id;
  // Felt's id is "lofi" and not its enumerator's name, so the id has to come back as it was
  // parsed; the debug text uses the enumerator instead.
  EXPECT_EQ(Choice(Builtin{Instrument::Felt}).id(), "lofi");
  EXPECT_EQ(Choice(Builtin{Instrument::Felt}).debug_text(), "Builtin(Felt)");
  EXPECT_EQ(Choice(Custom{"vorn-piano"}).debug_text(), "Custom(\"vorn-piano\")");

  // In a child process: the switch only ever goes one way.
  EXPECT_EXIT(
      {
        instrument_host::synthesized_pianos_only();
        bool ok = !instrument_host::recorded_piano_allowed();
        for (const char* id : {"piano", "lofi", "bedroom-felt"})
          ok = ok && Choice::from_id(id) == Choice(Custom{"vorn-piano"});
        ok = ok && Choice::from_id("glass") == Choice(Builtin{Instrument::Glass});
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(InstrumentChoice, NumbersMustBeFinite) {
  EXPECT_EQ(instrument_host::number(num(2.5)), 2.5);
  // The text "1" is refused although it looks numeric, since number() does not parse text. Text
  // and an empty field get the same message as NaN and infinity.
  for (const sel::FieldValue& bad : {num(std::nan("")), num(std::numeric_limits<double>::infinity()),
                                     sel::FieldValue::text("1"), sel::FieldValue()}) {
    const auto refused = instrument_host::number(bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Native sound setting is not a finite number.");
  }
}

// The scripted host of the selection's own tests, with the looper of a
// fresh interactive host: track 0 armed, no track holding an instrument
// until one is set.
struct Scripted {
  // Holds a reference, so the selection must outlive this object. It should be the same selection
  // whose operation is being answered, because catalog questions are passed back to it.
  explicit Scripted(sel::Selection& s) : selection(s) {}
  sel::Selection& selection;
  // AskCurrent and AskActive both read this, and Choose replaces it, so a later question in the
  // same operation sees the new instrument.
  std::string current = "glass";
  // Keyed by double because track numbers arrive as numeric field values.
  std::map<double, std::string> track_instruments;

  // The replies are tried in order, and the order matters: custom ids are answered before the
  // catalog is asked, and the catalog before the host's own answers. An effect that matches
  // nothing gets Unit, the reply for effects that only tell the host to do something.
  sel::Reply answer(const sel::Effect& e) {
    // Every custom id is known to the host; the catalog knows only its own.
    if (auto* k = std::get_if<sel::AskKnown>(&e); k && Choice::from_id(k->id) && Choice::from_id(k->id)->custom())
      return sel::reply::Bool{true};
    if (auto r = selection.catalog_reply(e)) return *r;
    if (std::holds_alternative<sel::AskLooper>(e)) return sel::reply::Bool{true};
    if (std::holds_alternative<sel::AskArmedTrack>(e)) return sel::reply::Value{num(0)};
    if (auto* t = std::get_if<sel::AskTrackInstrument>(&e)) {
      const auto found = track_instruments.find(*t->track.as_number());
      return sel::reply::MaybeText{found == track_instruments.end() ? std::nullopt : std::optional(found->second)};
    }
    // Records the id without returning, so the effect goes on to the Unit reply at the end; Choose
    // below does the same.
    if (auto* t = std::get_if<sel::SetTrackInstrument>(&e)) track_instruments[*t->track.as_number()] = t->id;
    if (std::holds_alternative<sel::AskCurrent>(e) || std::holds_alternative<sel::AskActive>(e))
      return sel::reply::Text{current};
    if (auto* c = std::get_if<sel::Choose>(&e)) current = c->id;
    // The kind's own number serves as its value, and the incoming sound adds 10, so the current
    // and incoming values of one kind always differ.
    if (auto* s = std::get_if<sel::AskSound>(&e)) return sel::reply::Value{num(static_cast<double>(s->kind))};
    if (auto* s = std::get_if<sel::AskIncomingSound>(&e)) return sel::reply::Value{num(10.0 + static_cast<double>(s->kind))};
    // Matches a fresh host, which has no sound stored for any instrument yet.
    if (std::holds_alternative<sel::AskStoredSound>(e)) return sel::reply::Bool{false};
    if (std::holds_alternative<sel::AskLoadRange>(e)) return sel::reply::Range{num(0), num(127)};
    if (std::holds_alternative<sel::AskLoadBase>(e)) return sel::reply::Value{num(0)};
    if (std::holds_alternative<sel::StartLoading>(e) || std::holds_alternative<sel::LoadRange>(e))
      return sel::reply::Bool{true};
    return sel::reply::Unit{};
  }
};

// Runs a command on a fresh selection with `answer`; the effects' names and the outcome.
template <class Answer>
std::pair<std::vector<std::string>, std::optional<sel::Outcome>> run(sel::Selection& selection,
                                                                     const sel::Command& command, Answer answer) {
  // The name is noted before the effect is answered, so a refused effect is still the last one in
  // the list.
  std::vector<std::string> names;
  sel::Operation op = selection.start(command);
  // The first advance carries no reply because no effect has been yielded yet; each later one must
  // carry the reply to the effect just seen.
  sel::Step step = op.advance(std::nullopt);
  while (step.kind == sel::Step::Kind::Effect) {
    names.emplace_back(sel::name(*step.effect));
    auto reply = answer(*step.effect);
    // An empty reply abandons the operation midway and gives no outcome. This is why an answer has
    // to return an optional, and why the scripted one is wrapped in one.
    if (!reply) return {names, std::nullopt};
    step = op.advance(std::move(*reply));
  }
  return {names, step.outcome};
}

TEST(InstrumentHost, AnswersTheSelectionAsItsScriptedHostDoes) {
  const std::vector<sel::Command> commands = {
      sel::Select{"glass"}, sel::Select{"piano"}, sel::Select{"organ"}, sel::SetTrack{"organ", num(2)},
      sel::SetTrack{"nothing-here", num(0)}, sel::Keep{"vorn-glass"}, sel::Follow{}, sel::Settle{},
  };
  // Each command gets new selections and new rigs, so an instrument chosen by one command cannot
  // change the effects of the next.
  for (const auto& command : commands) {
    sel::Selection scripted_selection(6, instrument_host::native_catalog());
    Scripted scripted(scripted_selection);
    const auto expected =
        run(scripted_selection, command, [&](const sel::Effect& e) { return std::optional(scripted.answer(e)); });
    Rig rig = rig_of();
    sel::Selection real_selection(6, instrument_host::native_catalog());
    // The slot lives outside the lambda because it carries a sound between effects: the
    // stored-sound question fills or empties it, and the later incoming-sound questions read it.
    std::optional<SoundSettings> incoming;
    // Uses selection_reply and not instrument_effect, since the latter refuses catalog questions
    // such as AskKnown, which an operation may ask.
    const auto got = run(real_selection, command, [&](const sel::Effect& e) -> std::optional<sel::Reply> {
      auto r = rig.host->selection_reply(e, incoming);
      EXPECT_TRUE(r.has_value()) << sel::name(e) << ": " << (r ? "" : r.error());
      return r ? std::optional(std::move(*r)) : std::nullopt;
    });
    EXPECT_EQ(got.first, expected.first) << command.index();
    EXPECT_EQ(got.second, expected.second) << command.index();
    // The host's own command loop reaches the same end.
    Rig again = rig_of();
    const auto outcome = again.host->instrument_command(command);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    // For a Switch the host's own loop only has to succeed; any other outcome must equal the
    // scripted one.
    if (!std::holds_alternative<sel::outcome::Switch>(*expected.second)) {
      EXPECT_EQ(*outcome, *expected.second) << command.index();
    }
  }
}

TEST(InstrumentHost, SelectingMovesTheRevisionOnlyWhenThePersistedStateChanges) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  ASSERT_TRUE(host.select_instrument(Choice(Builtin{Instrument::Glass})).has_value());
  // The baseline is taken after one selection, so whatever that first call changes in the
  // persisted state is already counted.
  const std::uint64_t settled = host.settings_revision();
  ASSERT_TRUE(host.select_instrument(Choice(Builtin{Instrument::Glass})).has_value());
  EXPECT_EQ(host.settings_revision(), settled) << "the same instrument and sound";

  ASSERT_TRUE(host.select_instrument(Choice(Builtin{Instrument::Organ})).has_value());
  EXPECT_EQ(host.instruments().player, Choice(Builtin{Instrument::Organ}));
  EXPECT_EQ(host.instruments().last_builtin, Instrument::Organ);
  // Index 0 is glass's place: the sound is stored for the instrument being left, not for the one
  // being chosen.
  EXPECT_TRUE(host.instruments().stored_sounds[0].has_value()) << "glass's sound was kept";
  EXPECT_GT(host.settings_revision(), settled);

  // At the largest value the next step would wrap to zero, and the host reports an error instead.
  // The check comes after the effects have run, so the call fails although the player already has
  // the new instrument.
  host.set_settings_revision_for_test(std::numeric_limits<std::uint64_t>::max());
  const auto exhausted = host.select_instrument(Choice(Builtin{Instrument::Rhodes}));
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error(), "Native settings revision exhausted.");
  EXPECT_EQ(host.instruments().player, Choice(Builtin{Instrument::Rhodes})) << "the effects' changes stay";

  // Stopping comes last because a closed host refuses every further selection made here.
  host.stop("user-stop");
  const auto closed = host.select_instrument(Choice(Builtin{Instrument::Glass}));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), "The native music session is closed.");
}

// Changing instrument lets go of the keys the player holds in the old one;
// a release that cannot run fails the change and the new choice is not made.
TEST(InstrumentHost, ChangingInstrumentReleasesThePlayersNotes) {
  namespace bus = vorn_core::note_bus;
  Rig rig = rig_of();
  Host& host = *rig.host;
  ASSERT_TRUE(host.select_instrument(Choice(Builtin{Instrument::Glass})).has_value());
  ASSERT_TRUE(host.player_on_normalized(67, 0.5).has_value());
  ASSERT_TRUE(host.note_bus().voice_at(bus::Owner::player(), 67).has_value());
  // Read while key 67 is still held, so the later difference of one belongs to the instrument
  // change; the test itself never lets the key go.
  const std::uint64_t released = host.player_release_revision();
  ASSERT_TRUE(host.select_instrument(Choice(Builtin{Instrument::Organ})).has_value());
  EXPECT_EQ(host.note_bus().voice_at(bus::Owner::player(), 67), std::nullopt);
  EXPECT_EQ(host.player_release_revision(), released + 1);

  // A new key is needed because the change to organ has already let go of 67.
  ASSERT_TRUE(host.player_on_normalized(60, 0.5).has_value());
  host.set_player_release_revision_for_test(std::numeric_limits<std::uint64_t>::max());
  const auto refused = host.select_instrument(Choice(Builtin{Instrument::Rhodes}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Player release revision exhausted.");
  // Unlike an exhausted settings revision, which leaves the new choice in place, this failure
  // comes before the choice is made, so organ stays.
  EXPECT_EQ(host.instruments().player, Choice(Builtin{Instrument::Organ}));
}

TEST(InstrumentHost, TracksAndTheReportWithoutALooper) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  EXPECT_EQ(host.instrument_for(std::nullopt), Choice(Builtin{Instrument::Glass}));
  EXPECT_EQ(host.instrument_for(vorn_base::TrackIndex{3}), Choice(Builtin{Instrument::Glass})) << "no track of its own: the catalog default";
  EXPECT_EQ(json::dump(host.instrument_report()),
            R"({"selected":"glass","selectionDisposed":false,"followQueued":false,"settingsPersistent":false,"tracks":null})");
  // A follow asked for is settled by the next follow-up step.
  ASSERT_TRUE(host.instrument_command(sel::Follow{}).has_value());
  // The command only queues the follow; the flag stays set until flush_instrument_follow runs.
  EXPECT_EQ(host.instrument_report()["followQueued"], true);
  ASSERT_TRUE(host.flush_instrument_follow().has_value());
  EXPECT_FALSE(host.instruments().follow_pending);
  EXPECT_FALSE(host.instruments().selection.state().use()->follow);
  host.stop("user-stop");
  EXPECT_EQ(host.instrument_report()["selectionDisposed"], true);
  EXPECT_EQ(host.choice_name(Choice(Builtin{Instrument::Glass})), "Glass");
  // A custom that the set does not hold has no display name to look up, so its id is shown
  // instead.
  EXPECT_EQ(host.choice_name(Choice(Custom{"not-in-set"})), "not-in-set");
}

TEST(SelectionEffects, AnswersEachKindAsTheHostDoes) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  // Both lambdas capture this slot by reference, so what one effect leaves in it is there for the
  // next. The checks below therefore cannot be reordered freely.
  std::optional<SoundSettings> incoming;
  auto reply = [&](const sel::Effect& e) { return host.instrument_effect(e, incoming); };
  // Success becomes the word "answered", so an effect that unexpectedly works shows up as a
  // readable mismatch with the expected error.
  auto error = [&](const sel::Effect& e) {
    auto r = reply(e);
    return r ? std::string("answered") : r.error();
  };

  // 0 to 3 go to the looper: a fresh one arms track 0 and has no track
  // instrument; a set id is kept as the selection gave it.
  EXPECT_TRUE(std::get<sel::reply::Bool>(*reply(sel::AskLooper{})).value);
  EXPECT_EQ(*std::get<sel::reply::Value>(*reply(sel::AskArmedTrack{})).value.as_number(), 0.0);
  EXPECT_FALSE(std::get<sel::reply::MaybeText>(*reply(sel::AskTrackInstrument{num(0)})).value.has_value());
  ASSERT_TRUE(reply(sel::SetTrackInstrument{"piano", num(0)}));
  EXPECT_EQ(std::get<sel::reply::MaybeText>(*reply(sel::AskTrackInstrument{num(0)})).value, "piano");
  EXPECT_EQ(error(sel::SetTrackInstrument{"Piano", num(0)}), "'Piano' is not an instrument id.");
  EXPECT_EQ(error(sel::SetTrackInstrument{"glass", num(std::nan(""))}), "Native sound setting is not a finite number.");
  EXPECT_EQ(error(sel::AskTrackInstrument{sel::FieldValue::text("0")}), "Native sound setting is not a finite number.");
  EXPECT_EQ(std::get<sel::reply::MaybeText>(*reply(sel::AskTrackInstrument{num(0)})).value, "piano")
      << "a refused set changes nothing";
  EXPECT_EQ(error(sel::Choose{"Bad"}), "'Bad' is not an instrument id.");
  EXPECT_EQ(std::get<sel::reply::Text>(*reply(sel::AskCurrent{})).value, "glass");
  // Sounds cross this interface in other units than the host stores: times go out in milliseconds
  // and brightness on a scale where 8500 is 1.0. An attack of 16 is thus 0.016 s.
  EXPECT_EQ(*std::get<sel::reply::Value>(*reply(sel::AskSound{sel::SoundKind::Attack})).value.as_number(), 16.0);
  EXPECT_EQ(*std::get<sel::reply::Value>(*reply(sel::AskSound{sel::SoundKind::Brightness})).value.as_number(), 8500.0);

  // 12 with nothing stored empties the slot and 14 then refuses.
  incoming = SoundSettings{};
  EXPECT_FALSE(std::get<sel::reply::Bool>(*reply(sel::AskStoredSound{"organ"})).value);
  EXPECT_EQ(error(sel::AskIncomingSound{sel::SoundKind::Attack}), "Native selection has no incoming sound.");

  // 11 stores nothing until all four convert.
  EXPECT_EQ(error(sel::SaveSound{num(10), num(std::nan("")), num(8500), num(0.5)}),
            "Native sound setting is not a finite number.");
  EXPECT_FALSE(host.instruments().stored_sounds[0].has_value());
  ASSERT_TRUE(reply(sel::SaveSound{num(10), num(500), num(4250), num(0.5)}));
  ASSERT_TRUE(host.instruments().stored_sounds[0].has_value());
  // 500 ms is stored as 0.5 s, and 4250 / 8500 gives a brightness of 0.5.
  EXPECT_EQ(host.instruments().stored_sounds[0]->release, 0.5);
  EXPECT_EQ(host.instruments().stored_sounds[0]->brightness, 0.5);
  // Volume is not among the four values of the effect, so it is filled in from the current sound.
  EXPECT_EQ(host.instruments().stored_sounds[0]->volume, host.sound().volume);
  // Besides answering true, this loads glass's stored sound into the incoming slot, from which the
  // next line reads the release back as 0.5 * 1000 = 500.
  EXPECT_TRUE(std::get<sel::reply::Bool>(*reply(sel::AskStoredSound{"glass"})).value);
  EXPECT_EQ(*std::get<sel::reply::Value>(*reply(sel::AskIncomingSound{sel::SoundKind::Release})).value.as_number(), 500.0);

  // 15: a mixer command only for a reverb that changes.
  const std::size_t queued = host.port().commands().pending();
  ASSERT_TRUE(reply(sel::ApplySound{num(20), sel::SoundKind::Attack}));
  ASSERT_TRUE(reply(sel::ApplySound{num(host.sound().reverb), sel::SoundKind::Reverb}));
  EXPECT_EQ(host.port().commands().pending(), queued);
  ASSERT_TRUE(reply(sel::ApplySound{num(0.6), sel::SoundKind::Reverb}));
  EXPECT_EQ(host.port().commands().pending(), queued + 1);
  // The attack of 20 ms did reach the host's sound as 0.02 s even though it queued no command;
  // reverb is kept unscaled.
  EXPECT_EQ(host.sound().attack, 0.02);
  EXPECT_EQ(host.sound().reverb, 0.6);

  // 22 raises the attack to the catalog's least release, never lowers it.
  const double least = host.instrument_record(Instrument::Glass).min_release / 1000.0;
  // Attack is the first field. Starting from 0 puts it at or below the minimum, and the second
  // case starts a full second above it, so raising and leaving alone are both covered.
  host.set_sound_for_test(SoundSettings{0.0, 0.7, 1.0, 0.85, 0.35});
  ASSERT_TRUE(reply(sel::ApplyMinimumRelease{}));
  EXPECT_EQ(host.sound().attack, std::max(0.0, least));
  host.set_sound_for_test(SoundSettings{least + 1.0, 0.7, 1.0, 0.85, 0.35});
  ASSERT_TRUE(reply(sel::ApplyMinimumRelease{}));
  EXPECT_EQ(host.sound().attack, least + 1.0);

  const auto range = std::get<sel::reply::Range>(*reply(sel::AskLoadRange{}));
  EXPECT_EQ(*range.low.as_number(), 0.0);
  EXPECT_EQ(*range.high.as_number(), 127.0);
  // These two are catalog questions, which the selection answers itself, so the effect handler has
  // no reply for them.
  for (const sel::Effect& e : {sel::Effect(sel::AskName{"glass"}), sel::Effect(sel::AskKnown{"glass"})})
    EXPECT_EQ(error(e), "Unsupported native instrument-selection effect.");
  ASSERT_TRUE(reply(sel::FollowPending{}));
  EXPECT_TRUE(host.instruments().follow_pending);
}

TEST(SelectionEffects, AHostWithoutALooperOrClosedSaysSo) {
  Rig finite = rig_of(false);
  std::optional<SoundSettings> incoming;
  EXPECT_FALSE(std::get<sel::reply::Bool>(*finite.host->instrument_effect(sel::AskLooper{}, incoming)).value);
  // The id and the track number are both valid, so the missing looper is the only reason left to
  // refuse.
  const auto set = finite.host->instrument_effect(sel::SetTrackInstrument{"glass", num(0)}, incoming);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error(), "No native looper.");

  Rig closed = rig_of();
  // An interactive host has a looper while open, so the false answer below is due to the stop.
  closed.host->stop("user-stop");
  EXPECT_FALSE(std::get<sel::reply::Bool>(*closed.host->instrument_effect(sel::AskLooper{}, incoming)).value);
}

TEST(SelectionEffects, TheSettingsEventHasItsKeysInOrderAndTheLogsBound) {
  for (const bool interactive : {true, false}) {
    Rig rig = rig_of(interactive);
    Host& host = *rig.host;
    // Fills the log to exactly the interactive limit, so the settings event is record 4097: the
    // interactive host counts it without keeping it, and the finite one keeps it.
    for (int i = 0; i < 4096; ++i) host.event(json::Value{{"n", i}});
    std::optional<SoundSettings> incoming;
    ASSERT_TRUE(host.instrument_effect(sel::SettingsChanged{}, incoming));
    EXPECT_EQ(host.events().total, 4097u);
    EXPECT_EQ(host.events().rows.size(), interactive ? 4096u : 4097u);
    // Only the finite log still holds the event as its last row, so its text can be checked only
    // there.
    if (!interactive) {
      EXPECT_EQ(json::dump(host.events().rows.back()),
                R"({"kind":"instrument-settings-changed","instrument":"glass","settingsPersistent":false})");
    }
  }
}

}  // namespace
}  // namespace vorn_native_audio::control
