// Loading, the published state, the mixer mutes and the timeline records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

#include "core/src/drum_machine/view.h"
#include "core/src/looper/publication.h"
#include "core/tests/looper/host.h"
#include "core/tests/support.h"

namespace {

using namespace looper_test;
using E = lp::Effect;

// Checks what the looper hands outward: the answer and publication after a load, the mutes for a
// live mixer, the JSON text of its records, and the clock arithmetic. The JSON cases compare exact
// text, so the order of keys, omitted members and number formats are all part of what is fixed.
// Small step functions run single Worker calls through the host where no command reaches them
// alone, and number_of unwraps their numeric answers.
TEST(LooperLoad, ARefusedDocumentAnswersFalseAndSendsNothing) {
  Host host;
  const lp::Looper looper = make_looper();
  lf::LoopData bad = loop_of(4, {note(1, 0)});
  // The negative length makes the document unacceptable. The load still counts as a successful
  // run, and the refusal shows only in the false flag.
  bad.length = -3;
  auto r = host.run(looper, lp::Command::Load{lp::Document(bad), {}});
  ASSERT_TRUE(r);
  EXPECT_FALSE(std::get<lp::Response::Flag>(r->kind).value);
  EXPECT_TRUE(host.log.empty());
}

TEST(LooperLoad, NoteIdsContinueAfterTheLargestOrStartAgainNearTheLimit) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(4, {note(3, 0), note(41, 1)}));
  // The next id follows the largest one, 41, not the number of notes.
  EXPECT_EQ(looper.state().use()->next_note, 42);
  EXPECT_EQ(looper.state().use()->transport.tag, lp::Transport::Tag::Paused);

  // 9007199254740991 is 2^53 - 1, the last point up to which a double holds every integer exactly,
  // so no id can safely follow it. All notes are numbered again from 1, across the layers in
  // order, and the next id is 4.
  lf::LoopData near = loop_of(4, {note(9007199254740991.0, 0), note(5, 1)});
  near.layers[0].group = 9007199254740990.0;
  // The copy carries the same group number, so both layers share one group. That is why next_group
  // is 2 and not 3 after the renumbering.
  near.layers.push_back(near.layers[0]);
  near.layers[1].notes = {note(7, 2)};
  const lp::Looper renumbered = loaded(host, near);
  const auto s = renumbered.state().use();
  ASSERT_EQ(s->layers.size(), 2u);
  EXPECT_EQ(s->layers[0].notes[0].id, 1);
  EXPECT_EQ(s->layers[0].notes[1].id, 2);
  EXPECT_EQ(s->layers[1].notes[0].id, 3);
  EXPECT_EQ(s->next_note, 4);
  EXPECT_EQ(s->layers[0].group, 1);
  EXPECT_EQ(s->next_group, 2);
}

TEST(LooperLoad, PublishesAndReportsTheChange) {
  Host host;
  const lp::Looper looper = make_looper();
  ASSERT_TRUE(host.run(looper, lp::Command::Load{lp::Document(loop_of(4, {note(1, 0)})), "Loaded."}));
  ASSERT_EQ(host.published.size(), 1u);
  EXPECT_EQ(host.published[0].message, "Loaded.");
  EXPECT_TRUE(host.published[0].playable);
  // Changed is the last effect, after the publication, so a host that reacts to it already has the
  // new state.
  EXPECT_TRUE(std::holds_alternative<E::Changed>(host.log.back().kind));
}

// Uses jq's keys_unsorted, because plain keys would sort them and hide a change of order. The
// stream closes at the end of its statement, before jq reads the file, and dir keeps the file
// until the function returns. If the pipe does not open, the result is empty and the comparison
// fails.
std::string jq_keys(const std::string& json) {
  vorn_core_test::TempFolder dir;
  const auto path = dir.path / "p.json";
  std::ofstream(path) << json;
  FILE* pipe = ::popen(("jq -c keys_unsorted " + path.string()).c_str(), "r");
  std::string out;
  char buffer[512];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  if (pipe) ::pclose(pipe);
  return out;
}

TEST(LooperPublication, KeysComeInTheirOrderAndCountBeatsOnlyInACountIn) {
  lp::Publication p;
  p.tracks.resize(2);
  p.tracks_in_use = 1;
  p.track_ids = {1, 2};
  EXPECT_EQ(jq_keys(lp::to_text(p)),
            "[\"state\",\"phase\",\"layers\",\"beats\",\"beat\",\"cycle\",\"waiting\",\"countIn\",\"message\","
            "\"armed\",\"loop\",\"tracks\",\"tracksInUse\",\"trackIds\",\"playable\"]\n");
  // countBeats and withAudio appear only once they hold a value, each at a fixed place among the
  // other keys. countIn is written either way.
  p.count_in = true;
  p.count_beats = 4;
  p.with_audio = 3;
  EXPECT_EQ(jq_keys(lp::to_text(p)),
            "[\"state\",\"phase\",\"layers\",\"beats\",\"beat\",\"cycle\",\"waiting\",\"countIn\",\"countBeats\","
            "\"message\",\"armed\",\"withAudio\",\"loop\",\"tracks\",\"tracksInUse\",\"trackIds\",\"playable\"]\n");
  EXPECT_EQ(lp::to_text(p.tracks[0]), R"({"notes":0,"layers":0,"muted":false,"soloed":false})");
  // JSON has no NaN, so the key stays and its value becomes null.
  p.beat = std::nan("");
  EXPECT_NE(lp::to_text(p).find(R"("beat":null)"), std::string::npos);
}

lp::Task<lp::Result<lp::Response>> changed_step(lp::Worker w) {
  VORN_CO_CHECK(co_await w.changed());
  co_return lp::Response::Done{};
}

TEST(LooperPublication, ChangedInsideABatchPostsNothing) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(4, {note(1, 0)}));
  const auto before = looper.state().use()->revisions;
  // With batch at 0 the step sends nothing, but the revision still goes up by one and
  // batch_changed remembers that something is due.
  looper.state().use()->batch = 0;
  ASSERT_TRUE(host.run(looper.begin_step(changed_step)));
  EXPECT_TRUE(host.log.empty());
  EXPECT_EQ(looper.state().use()->revisions[0], before[0] + 1);
  EXPECT_TRUE(looper.state().use()->batch_changed);
  // With batch at 2 the same step publishes once and ends with Changed.
  looper.state().use()->batch = 2;
  ASSERT_TRUE(host.run(looper.begin_step(changed_step)));
  EXPECT_EQ(host.published.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<E::Changed>(host.log.back().kind));
}

TEST(LooperPublication, MixerMutesCoverSixSlotsAndTheDrums) {
  lp::Settings eight;
  // The looper has eight tracks, but the mutes hold six track slots followed by the drums at index
  // 6.
  eight.tracks = 8;
  const lp::Looper looper = lp::Looper::with_live_mixer(lp::Looper::create(eight));
  looper.state().use()->soloed[1] = true;
  const lp::MixerMutes mutes = looper.mixer_mutes();
  // The solo on track 1 mutes the other five slots. The drums stay false as long as there is no
  // drum machine.
  EXPECT_EQ(mutes, (lp::MixerMutes{true, false, true, true, true, true, false}));
  // A drum machine without a solo of its own is muted by the track's solo, just like another
  // track. Its strip's solo lifts that.
  looper.state().use()->drums = vorn_core::drum_machine::DrumMachine{};
  EXPECT_TRUE(looper.mixer_mutes()[6]);
  looper.state().use()->drums->strip.solo = true;
  EXPECT_FALSE(looper.mixer_mutes()[6]);
  const lp::Looper plain = make_looper();
  plain.state().use()->soloed[1] = true;
  EXPECT_EQ(plain.mixer_mutes(), lp::MixerMutes{});  // without the live mixer nothing is muted by the host
}

TEST(LooperTimeline, RecordsWriteTheirKeysAndOmissions) {
  lp::Region r;
  r.track = 1;
  r.key = 3;
  // A missing group or take is written as null here, while live, audio and loopEnd are left out
  // entirely. Counts print as integers and beats with a decimal point.
  EXPECT_EQ(lp::to_text(r),
            R"({"track":1,"layer":0,"start":0.0,"end":0.0,"moveLimits":[0.0,0.0],"reach":0.0,"bar":0.0,)"
            R"("repeatLimit":0,"group":null,"take":null,"takeCount":1,"active":true,"key":3.0})");
  lp::DrawnNote n;
  n.draft = true;
  // A drawn note omits its empty members, including the take that a region would write as null.
  EXPECT_EQ(lp::to_text(n), R"({"beat":0.0,"duration":0.0,"midi":0.0,"velocity":0.0,"track":0,"layer":0,"draft":true})");
  lp::TakeGroup g{7, {lp::Take{2, 1, 3, true}}};
  EXPECT_EQ(lp::to_text(g), R"({"group":7.0,"takes":[{"take":2.0,"layer":1,"notes":3,"active":true}]})");
}

// Every optional member present, non-finite numbers among them: the streamed
// text is the value's dump, so neither output can drift from the other.
TEST(LooperTimeline, TextStreamsAsTheValueDumpsWithEveryMember) {
  const double inf = std::numeric_limits<double>::infinity();
  lp::DrawnNote n{1, 0.5, 0.25, 60, 0.8, 2, 1, 59.6, 4, std::nan(""), false, true, false};
  EXPECT_EQ(lp::to_text(n),
            R"({"id":1.0,"beat":0.5,"duration":0.25,"midi":60.0,"velocity":0.8,"track":2,"layer":1,"raw":59.6,)"
            R"("group":4.0,"take":null,"active":false,"draft":true,"open":false})");
  lp::Region r;
  r.track = 5;
  r.layer = 2;
  r.start = 1.5;
  // Infinity is written as null, like NaN.
  r.end = inf;
  r.move_limits = {-1.5, 8};
  r.group = 3;
  r.take = 1e21;
  r.take_count = 2;
  r.live = true;
  r.audio = vorn_core::loop_format::AudioClip{"take \"1\"", 0.125};
  r.loop_end = 16;
  EXPECT_EQ(lp::to_text(r),
            R"({"track":5,"layer":2,"start":1.5,"end":null,"moveLimits":[-1.5,8.0],"reach":0.0,"bar":0.0,)"
            R"("repeatLimit":0,"group":3.0,"take":1e21,"takeCount":2,"active":true,"live":true,)"
            R"("audio":{"id":"take \"1\"","at":0.125},"key":0.0,"loopEnd":16.0})");
  lp::Publication p;
  p.tracks = {lp::TrackInfo{3, 1, true, false, vorn_core::loop_format::TrackKind::Audio, "voice"}, {}};
  p.count_in = true;
  p.count_beats = 4;
  p.with_audio = 0;
  p.tracks_in_use = 2;
  p.track_ids = {7, 9};
  p.drums = vorn_core::drum_machine::DrumView{};
  p.drums->steps[0] = 3;
  lp::TakeGroup g{inf, {lp::Take{std::nullopt, 0, 0, false}, lp::Take{2, 1, 3, true}}};
  // Generic, so one check serves every record type. Each is compared both filled and with its
  // defaults where omissions matter most.
  const auto same = [](const auto& record) {
    EXPECT_EQ(lp::to_text(record), vorn_base::json::dump(lp::to_value(record)));
  };
  same(n);
  same(lp::DrawnNote{});
  same(r);
  same(lp::Region{});
  same(p);
  same(lp::Publication{});
  same(g);
  same(p.tracks[0]);
  same(p.cycle);
  // The first take has no number, so its key is omitted, while the infinite group keeps its key
  // with null.
  EXPECT_EQ(lp::to_text(g), R"({"group":null,"takes":[{"layer":0,"notes":0,"active":false},)"
                            R"({"take":2.0,"layer":1,"notes":3,"active":true}]})");
  EXPECT_NE(lp::to_text(p).find(R"("tracks":[{"notes":3,"layers":1,"muted":true,"soloed":false,"kind":"audio",)"
                                R"("name":"voice"},{"notes":0,"layers":0,"muted":false,"soloed":false}])"),
            std::string::npos);
  // The drums come last, so the match includes the closing brace of the whole record.
  EXPECT_TRUE(lp::to_text(p).ends_with(R"("playable":false,"drums":)" + vorn_base::json::dump(
                                           vorn_core::drum_machine::to_value(*p.drums)) + "}"));
}

lp::Task<lp::Result<lp::Response>> bar_step(lp::Worker w) {
  VORN_CO_TRY(b, co_await w.bar());
  co_return lp::Response::Number{b};
}

// A step function receives only the Worker, so the length reaches it through this global, which
// must be set before each run.
double g_length = 0;
lp::Task<lp::Result<lp::Response>> bar_length_step(lp::Worker w) {
  VORN_CO_TRY(b, co_await w.bar_length(g_length));
  co_return lp::Response::Number{b};
}

double number_of(Host& host, const lp::Looper& looper, lp::StepFn step) {
  auto r = host.run(looper.begin_step(step));
  if (!r) throw std::runtime_error("the step failed");
  return std::get<lp::Response::Number>(r->kind).value;
}

TEST(LooperClock, MeterRoundsToWholeBeatsFromOneToSixteen) {
  struct Case {
    double meter;
    double bar;
  };
  const lp::Looper looper = make_looper();
  // 0.2 rounds to 0 and is raised to 1, whereas an exact 0 and NaN fall back to 4. The test for a
  // missing meter therefore has to look at the value before rounding. 40 is cut to 16.
  for (const Case c : {Case{3.4, 3}, Case{3.5, 4}, Case{0, 4}, Case{40, 16}, Case{0.2, 1}, Case{std::nan(""), 4}}) {
    Host host;
    host.meter = c.meter;
    EXPECT_EQ(number_of(host, looper, bar_step), c.bar) << c.meter;
  }
}

TEST(LooperClock, BarLengthRoundsUpToWholeBars) {
  const lp::Looper looper = make_looper();
  Host host;
  // With bars of 4 beats, 8.001 needs a third bar and gives 12, and an empty length still gives
  // one full bar.
  for (const auto& [length, bars] : {std::pair{7.999999, 8.0}, std::pair{0.0, 4.0}, std::pair{8.001, 12.0}}) {
    g_length = length;
    EXPECT_EQ(number_of(host, looper, bar_length_step), bars) << length;
  }
}

TEST(LooperClock, RateTrimFollowsThePhaseWithinOnePercent) {
  const lp::Looper looper = make_looper();
  {
    auto s = looper.state().use();
    s->transport = lp::Transport::playing();
    s->timer = 1;
    s->tick_time = 10;
  }
  looper.trim_playback_rate(10.1, 120, 0.002);
  // 0.06 is 120 * 0.002 / 4.
  EXPECT_DOUBLE_EQ(looper.state().use()->rate_trim, 0.06);
  looper.trim_playback_rate(10.2, 120, 1);
  // The same ratio would give 30 for a phase of 1, so the trim is held to 1.2, one percent of 120.
  EXPECT_DOUBLE_EQ(looper.state().use()->rate_trim, 1.2);
  EXPECT_DOUBLE_EQ(looper.state().use()->tick_time, 10.2);  // re-anchored at the old rate first
}

}  // namespace
