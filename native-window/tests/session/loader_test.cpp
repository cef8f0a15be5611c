/*
 * Drives the loader on a host rig and checks that a current load opens, while loads that cannot
 * open are answered with the reason. LoadRig owns the host and the Control that hands out
 * generations. A test admits an identity there, passes the request to begin, then renders, pumps
 * and polls until the loader stops preparing, and reads the outcome from the paired receiver. The
 * guard, made of the loop's and the settings' revisions, shows whether the music changed in the
 * meantime.
 */
#include "native-window/src/loop_load/loader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "test-support/src/host/rig.h"

namespace vorn_native_window::loop_load {
namespace {

using namespace std::chrono_literals;
namespace lp = vorn_core::looper;
namespace lf = vorn_core::loop_format;
using Receipt = vorn_base::Result<LoopLoadReceipt>;

// The pitch marks the loop: 60 is the music already there, 64 the arrangement being loaded.
lf::LoopData loop_of(double midi) {
  lf::LoopData loop;
  loop.version = 2;
  loop.length = 4;
  lf::Layer layer;
  layer.notes.push_back(lf::LoopNote{1, 0, 1, midi, 0.5, std::nullopt});
  loop.layers.push_back(std::move(layer));
  loop.muted.assign(6, false);
  loop.soloed.assign(6, false);
  loop.quantize.assign(6, 0.0);
  loop.instruments.assign(6, std::nullopt);
  loop.kinds.assign(6, lf::TrackKind::Midi);
  return loop;
}

struct LoadRig {
  LoadRig() {
    auto made = vorn_test::host::make();
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
    rig = std::move(*made);
    auto loaded = host().loop_command(lp::Command::Load{lp::Document(loop_of(60)), {}});
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error());
  }
  vorn_native_audio::control::Host& host() { return *rig.host; }
  // Reads through loop() and its snapshot without a check, so a loop must be present; the
  // constructor loads one.
  LoopLoadGuard guard() { return {host().loop()->snapshot->revision, host().settings_revision()}; }
  // A request for the newest admitted load, and the end its answer comes to.
  std::pair<Request, vorn_platform::ReplyReceiver<Receipt>> request(std::string_view identity,
                                                                   std::optional<LoopLoadGuard> against = {}) {
    // Each call admits its identity and so makes the load admitted before it stale. Identities
    // must differ within one rig, since a repeated one is refused.
    auto generation = control.admit(identity);
    EXPECT_TRUE(generation.has_value());
    auto [tx, rx] = vorn_platform::reply<Receipt>();
    Prepared prepared;
    prepared.document.emplace(loop_of(64));
    prepared.tempo = 100.0;
    return {Request{*generation, std::move(prepared), against.value_or(guard()), std::move(tx)}, std::move(rx)};
  }
  // Polls as the tick does until the load is answered.
  void settle(Loader& loader, double now = 0.0) {
    // The bound ends the loop if a load never finishes; the caller then finds no answer. now stays
    // the same on each pass, so a load begun at that same time cannot time out here.
    for (int i = 0; i < 20'000 && loader.preparing(); ++i) {
      rig.render();
      ASSERT_TRUE(host().pump(host().now()).has_value());
      ASSERT_TRUE(loader.poll(host(), control, now).has_value());
    }
  }

  vorn_test::host::Rig rig;
  Control control;
};

// try_take does not wait, so "no answer" means that none had come by this call.
std::string error_of(vorn_platform::ReplyReceiver<Receipt>& answer) {
  auto got = answer.try_take();
  if (!got) return "no answer";
  if (*got) return "opened";
  return got->error();
}

TEST(Loader, ACurrentLoadOpensWithItsTempoAndReceipt) {
  LoadRig s;
  Loader loader;
  const auto before = s.guard();
  auto [request, answer] = s.request("song-open-1");
  ASSERT_TRUE(loader.begin(s.host(), std::move(request), true, 0.0));
  s.settle(loader);
  auto got = answer.try_take();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value()) << got->error();
  EXPECT_GT((*got)->revision, before.revision);
  EXPECT_EQ((*got)->tempo, 100.0);
  EXPECT_EQ(s.host().loop()->tempo, 100.0);
}

TEST(Loader, EveryLoadThatCannotOpenIsAnsweredAndTheMusicStays) {
  LoadRig s;
  // The blocks below share this host and control but each has its own loader, so the one
  // comparison at the end covers them all.
  const auto before = s.guard();
  {
    Loader loader;
    auto [request, answer] = s.request("a");
    // With false the load counts as no longer current. begin itself still succeeds, and the
    // refusal goes to the answer alone.
    ASSERT_TRUE(loader.begin(s.host(), std::move(request), false, 0.0));
    EXPECT_FALSE(loader.preparing());
    EXPECT_EQ(error_of(answer), "This arrangement load was cancelled or superseded.");
  }
  {
    Loader loader;
    // A revision one ahead of the host's cannot match, which stands in for music that changed
    // after the request was made.
    auto [request, answer] = s.request("b", LoopLoadGuard{before.revision + 1, before.settings_revision});
    ASSERT_TRUE(loader.begin(s.host(), std::move(request), true, 0.0));
    EXPECT_FALSE(loader.preparing());
    EXPECT_EQ(error_of(answer), "The music changed while this arrangement was preparing. Open it again.");
  }
  {
    // A newer load supersedes the one in preparation.
    Loader loader;
    auto [first, first_answer] = s.request("c");
    ASSERT_TRUE(loader.begin(s.host(), std::move(first), true, 0.0));
    auto [second, second_answer] = s.request("d");
    ASSERT_TRUE(loader.begin(s.host(), std::move(second), true, 0.0));
    EXPECT_EQ(error_of(first_answer), "This arrangement load was superseded.");
    // Then cancelled by its caller: the next poll says so.
    EXPECT_TRUE(s.control.cancel("d"));
    ASSERT_TRUE(loader.poll(s.host(), s.control, 0.0));
    EXPECT_FALSE(loader.preparing());
    EXPECT_EQ(error_of(second_answer), "This arrangement load was cancelled or superseded.");
  }
  {
    Loader loader(30s);
    auto [request, answer] = s.request("e");
    ASSERT_TRUE(loader.begin(s.host(), std::move(request), true, 10.0));
    // Begun at 10 and polled at 40, the load has taken 30 s. Reaching the limit exactly already
    // counts as timed out.
    ASSERT_TRUE(loader.poll(s.host(), s.control, 40.0));
    EXPECT_EQ(error_of(answer), "Preparing this arrangement timed out. Your previous arrangement is unchanged.");
  }
  {
    Loader loader;
    auto [request, answer] = s.request("f");
    ASSERT_TRUE(loader.begin(s.host(), std::move(request), true, 0.0));
    ASSERT_TRUE(loader.cancel(s.host(), "The native session is closing."));
    EXPECT_FALSE(loader.preparing());
    EXPECT_EQ(error_of(answer), "The native session is closing.");
    ASSERT_TRUE(loader.cancel(s.host(), "again"));  // nothing pending: nothing happens
  }
  EXPECT_EQ(s.guard(), before);
}

}  // namespace
}  // namespace vorn_native_window::loop_load
