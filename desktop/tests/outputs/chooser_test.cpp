/*
 * Checks the popup that lets a user choose the audio output: its entries, its position, the
 * handling of a choice and the traces left on the way. An opening validates the point, takes a
 * number from the process-wide counter MENU and puts that number into its item ids, so items of an
 * older popup can be told apart. A choice goes to the select callback, whose answer arrives over a
 * channel and ends in a last trace. Fixture supplies the callbacks, a fake shell and a clock that
 * the tests move by hand.
 */
#include "desktop/src/outputs/chooser.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "test-support/src/shell/jobs.h"
#include "test-support/src/shell/fake_shell.h"

namespace {

namespace json = vorn_base::json;
namespace outputs = vorn_desktop::outputs;
namespace shell = vorn_platform::shell;
using vorn_test::settles;
using vorn_test::start;
using vorn_native_window::view::OutputAnswer;
using vorn_native_window::view::OutputDevice;
using vorn_native_window::view::OutputReply;
using vorn_native_window::view::lifecycle::Phase;

// Wires a Chooser to fields that a test can change between openings: the devices, the lifecycle
// phase and the current output. The callbacks capture this, so the fixture has to stay where it
// was built and outlive the jobs that use them.
struct Fixture {
  Fixture() {
    shell::WindowSpec main;
    main.label = "main";
    main.inner_size = {1200, 800};
    EXPECT_TRUE(fake.build_window(main));
    chooser = std::make_shared<outputs::Chooser>(outputs::Chooser{
        fake, clocked.runtime, [this] { return vorn_base::Result<std::vector<OutputDevice>>(devices); },
        [this] { return phase.load(); }, [this] { return current; },
        [this](std::optional<std::string> id) -> vorn_base::Result<OutputReply> {
          // The callbacks can run on the runtime's threads while the test's thread is waiting, so
          // they append under the lock.
          std::lock_guard lock(mutex);
          selected.push_back(id.value_or("default"));
          // One slot is enough, since a selection gets a single answer. The channel is kept so
          // that a test can answer it later or leave it open to reach the time limit.
          channels.push_back(std::make_shared<vorn_platform::Channel<OutputAnswer>>(1));
          return OutputReply(channels.back());
        },
        [this](std::string_view stage, json::Value value) {
          std::lock_guard lock(mutex);
          traced.push_back(json::dump(json::Value{{"stage", stage}, {"value", std::move(value)}}));
        }});
  }
  // A selection never answered ends its wait, so the runtime can stop.
  ~Fixture() {
    std::lock_guard lock(mutex);
    for (auto& c : channels) c->close();
  }
  // Waits for the opening to finish, takes its result, and only then runs the jobs queued for the
  // main thread. Without that last step their effects on the log and the traces would still be
  // outstanding when the test looks.
  vorn_base::Result<void> show(double x, double y) {
    auto done = start(clocked.runtime, outputs::show(chooser, x, y));
    EXPECT_TRUE(settles(done));
    auto result = done.get();
    fake.run_main_jobs();
    return result;
  }
  std::vector<std::string> traces() {
    std::lock_guard lock(mutex);
    return traced;
  }
  // Gives the id of an item in the fixture's first opening. A later opening has a higher
  // generation, so its ids must be built with outputs::item_id directly.
  std::string item(std::size_t index) const { return outputs::item_id(generation, index); }

  vorn_test::FakeShell fake;
  std::vector<OutputDevice> devices{{"hw:0", "Speakers", true}, {"hw:1", "Interface", false}};
  std::atomic<Phase> phase{Phase::Ready};
  std::optional<std::string> current;
  std::shared_ptr<outputs::Chooser> chooser;
  std::mutex mutex;
  std::vector<std::string> selected;
  std::vector<std::shared_ptr<vorn_platform::Channel<OutputAnswer>>> channels;
  std::vector<std::string> traced;
  // The counter is shared by all tests in the process and keeps rising, so the expected ids start
  // from its present value and not from zero.
  std::uint64_t generation = outputs::MENU.load();
  // Last, so its jobs end before what they trace into goes.
  vorn_test::Clocked clocked;
};

TEST(OutputChooser, SystemDefaultIsCheckedWithoutADeviceAndTheDefaultDeviceHasItsOwnEntry) {
  const std::vector<OutputDevice> devices{{"hw:0", "Speakers", true}, {"hw:1", "Interface", false}};
  const auto listed = outputs::entries(devices);
  // No chosen output checks entry 0, the system default. The device that is the system's default
  // at the moment is a separate entry with a note in its text, and stays unchecked because nobody
  // chose it by its id.
  const auto none = outputs::menu(3, listed, std::nullopt);
  ASSERT_EQ(none.items.size(), 3u);
  const auto& first = std::get<shell::CheckItem>(none.items[0]);
  const auto& speakers = std::get<shell::CheckItem>(none.items[1]);
  EXPECT_EQ(first.id, "vorn-output-3-0");
  EXPECT_EQ(first.text, "System default");
  EXPECT_TRUE(first.checked && first.enabled);
  EXPECT_EQ(speakers.text, "Speakers (system default)");
  EXPECT_FALSE(speakers.checked);
  // Entry 0 comes before the devices, so the second device, hw:1, is item 2.
  const auto chosen = outputs::menu(3, listed, std::string("hw:1"));
  EXPECT_FALSE(std::get<shell::CheckItem>(chosen.items[0]).checked);
  EXPECT_TRUE(std::get<shell::CheckItem>(chosen.items[2]).checked);
  // Even without any device the system default remains, so the popup is never empty.
  const auto only = outputs::menu(0, outputs::entries({}), std::nullopt);
  ASSERT_EQ(only.items.size(), 1u);
  EXPECT_TRUE(std::get<shell::CheckItem>(only.items[0]).checked);
}

TEST(OutputChooser, ThePointMustBeFiniteWithinTheBoundAndOpensAtTheEdgeBeyondTheWindow) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The first point is half a unit over the bound of 32768; the others are negative, not a number
  // and infinite.
  for (const auto& [x, y] : std::vector<std::pair<double, double>>{{32768.5, 0}, {-1, 0}, {0, nan}, {inf, 0}}) {
    Fixture f;
    EXPECT_EQ(f.show(x, y).error(), "Invalid output chooser position.") << x << "," << y;
    // A refused point leaves the counter alone, so the check on the point comes before a
    // generation is taken.
    EXPECT_EQ(outputs::MENU.load(), f.generation);
  }
  Fixture f;
  ASSERT_TRUE(f.show(32768, 100));
  const auto log = f.fake.log();
  // An x of 32768 is still accepted, then pulled back to the window's width of 1200; y lies inside
  // the height of 800 and stays at 100. The 3 counts the items, the default and two devices.
  EXPECT_EQ(log.back(), "popup main 3 at 1200.000000,100.000000 -> none");
}

TEST(OutputChooser, DismissingTracesEachStageAndSendsNothing) {
  Fixture f;
  ASSERT_TRUE(f.show(40, 50));
  const std::string g = std::to_string(f.generation);
  // The first trace maps each item id to the device it stands for, with null for the system
  // default. Dismissal is not a failure, so its error is null.
  EXPECT_EQ(f.traces(), (std::vector<std::string>{
                            R"({"stage":"prepared","value":{"generation":)" + g + R"(,"x":40.0,"y":50.0,"choices":{"vorn-output-)" +
                                g + R"(-0":null,"vorn-output-)" + g + R"(-1":"hw:0","vorn-output-)" + g + R"(-2":"hw:1"}}})",
                            R"({"stage":"show","value":)" + g + "}",
                            R"({"stage":"dismissed","value":{"generation":)" + g + R"(,"error":null}})",
                        }));
  EXPECT_TRUE(f.selected.empty());
}

TEST(OutputChooser, TheCheckedEntryStillSendsAndTheAnswerIsTraced) {
  Fixture f;
  // Nothing has been chosen, so item 0 is already checked; picking it must still send a selection
  // instead of being dropped as no change.
  f.fake.answer_popup(f.item(0));
  ASSERT_TRUE(f.show(10, 10));
  ASSERT_EQ(f.selected, (std::vector<std::string>{"default"}));
  // An error sent as the answer still completes the selection, with success set to false.
  f.channels[0]->send(std::unexpected(std::string("The output owner is busy. Try again.")));
  // The trace is written by a job on another thread, so the test polls for it. This real-time
  // limit keeps a failure from hanging the run, and both waiting loops share it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (f.traces().size() < 4 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(f.traces().size(), 4u);
  EXPECT_EQ(f.traces()[3], R"({"stage":"selection-completed","value":{"success":false}})");

  // An output worker that keeps its channel and never answers is given 60 s.
  f.fake.answer_popup(outputs::item_id(f.generation + 1, 2));
  ASSERT_TRUE(f.show(10, 10));
  // The job's timer has to be set before the clock moves; if the clock advanced first, the 60
  // seconds would start afterwards and never run out.
  ASSERT_TRUE(vorn_test::waiting(*f.clocked.clock));
  f.clocked.advance(std::chrono::seconds(60));
  while (f.traces().size() < 8 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The second opening adds four traces to the first four. Running out of time is traced just like
  // an answer with an error.
  ASSERT_EQ(f.traces().size(), 8u);
  EXPECT_EQ(f.traces()[7], R"({"stage":"selection-completed","value":{"success":false}})");
  EXPECT_EQ(f.selected, (std::vector<std::string>{"default", "hw:1"}));
}

TEST(OutputChooser, OnlyTheLatestOpeningsItemsAreHandledAndNoneWhileClosing) {
  Fixture f;
  ASSERT_TRUE(f.show(10, 10));
  const std::uint64_t first = f.generation;
  ASSERT_TRUE(f.show(10, 10));
  const std::uint64_t second = first + 1;
  // Both openings list the same devices, so the generation in the id is all that marks this item
  // as stale. It is ignored, as is the id of an ordinary menu item below.
  f.fake.choose_menu(outputs::item_id(first, 2), "main");
  f.fake.choose_menu("vorn-export-audio", "main");
  EXPECT_TRUE(f.selected.empty());
  f.fake.choose_menu(outputs::item_id(second, 2), "main");
  EXPECT_EQ(f.selected, (std::vector<std::string>{"hw:1"}));
  // From here the app is closing: an item of the latest popup no longer selects anything, and a
  // new opening is refused with a message.
  f.phase = Phase::Saving;
  f.fake.choose_menu(outputs::item_id(second, 1), "main");
  EXPECT_EQ(f.selected.size(), 1u);
  EXPECT_EQ(f.show(10, 10).error(), "VORN is closing. Keep it open before choosing an output.");
}

TEST(OutputChooser, ChoiceKeysComeInTextOrder) {
  Fixture f;
  f.devices.clear();
  for (int i = 1; i <= 11; ++i) f.devices.push_back({"d" + std::to_string(i), "Out " + std::to_string(i), false});
  ASSERT_TRUE(f.show(0, 0));
  const auto prepared = json::parse(f.traces()[0]).value();
  std::vector<std::string> keys;
  for (const auto& [key, value] : prepared["value"]["choices"].items()) keys.push_back(key);
  // Eleven devices and the system default make 12 keys. In text order the endings run 0, 1, 10,
  // 11, 2, so item 10 sits at index 2 and item 2 at index 4.
  ASSERT_EQ(keys.size(), 12u);
  EXPECT_EQ(keys[2], f.item(10));
  EXPECT_EQ(keys[3], f.item(11));
  EXPECT_EQ(keys[4], f.item(2));
}

TEST(OutputChooser, ASpentCounterRefusesAndStaysAndAMissingWindowRefuses) {
  // Remembered so that the counter can be put back; left at its maximum it would make later
  // openings in this process fail.
  const std::uint64_t was = outputs::MENU.load();
  Fixture f;
  // One more step would wrap to zero and hand out old ids again, so the opening is refused and the
  // counter stays where it is.
  outputs::MENU = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(f.show(1, 1).error(), "Output menu identity exhausted.");
  EXPECT_EQ(outputs::MENU.load(), std::numeric_limits<std::uint64_t>::max());
  outputs::MENU = was;
  (void)f.fake.window("main")->destroy();
  EXPECT_EQ(f.show(1, 1).error(), "The VORN window is closed.");
  // A closed window is noticed before a generation is taken, so the failed opening uses up no
  // number.
  EXPECT_EQ(outputs::MENU.load(), was);
}

TEST(OutputChooser, ConcurrentOpeningsGetDistinctGenerations) {
  std::mutex mutex;
  std::set<std::uint64_t> seen;
  std::vector<std::thread> openers;
  for (int t = 0; t < 8; ++t) {
    openers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Called outside the lock on purpose for the test: the mutex protects only the set, and
        // the threads can overlap inside next_generation.
        const auto g = outputs::next_generation();
        ASSERT_TRUE(g);
        std::lock_guard lock(mutex);
        // The second member is false when the value was already present, so a number handed out
        // twice is reported here. Eight threads with 200 calls each make 1600 distinct values.
        EXPECT_TRUE(seen.insert(*g).second) << *g;
      }
    });
  }
  for (auto& o : openers) o.join();
  EXPECT_EQ(seen.size(), 1600u);
}

}  // namespace
