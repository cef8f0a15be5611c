/*
 * Drives the host's piano sample loading from outside: decoding one key, preparing and warming
 * sets of keys, voices that wait for samples, and the drain after a stop. The host tests build a
 * rig and usually swap in a PianoHost with a bank, with no bank, or with a decoder the test
 * controls, and do so before the first piano request. Worker threads decode, but their results
 * reach the host's state on the test's own thread, when it pumps or collects. Control time is an
 * argument of the pump, so a test can reach a time-out without waiting for it.
 */
#include "native-audio/src/control/piano_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "native-audio/src/control/host.h"
#include "native-audio/src/control/snapshot.h"
#include "test-support/src/host/rig.h"
#include "test-support/src/library/piano_bank.h"

namespace vorn_native_audio::control {
namespace {

namespace json = vorn_base::json;
using piano_host::Key;
using piano_host::PianoHost;
using piano_host::Worker;
using vorn_test::host::Rig;

Rig make_rig() {
  auto made = vorn_test::host::make();
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  return std::move(*made);
}

// A decoder that holds every decode until the test opens the gate, then
// gives a short tone. Shared with the workers, which may outlive the test's
// host while they finish a decode.
struct Gate : std::enable_shared_from_this<Gate> {
  // Guards open and entered, which the worker threads and the test's thread both touch.
  std::mutex mutex;
  // Serves both directions: a decode announces that it has entered, and release announces that the
  // gate is open. The waiters look for different things, so each change wakes them all.
  std::condition_variable changed;
  bool open = false;
  // Counts decodes begun and never falls, so waiting for 2 means a second decode has started even
  // while the first is still held.
  int entered = 0;

  // The Gate must be owned by a shared_ptr before this is called, or shared_from_this throws. The
  // closure keeps its own reference.
  piano_host::Decoder decoder() {
    return [self = shared_from_this()](Key) -> piano_host::Decoded {
      std::unique_lock lock(self->mutex);
      // Counted before the wait, so the test can learn that a worker is inside while the gate is
      // still shut.
      ++self->entered;
      self->changed.notify_all();
      // Passes straight through when the gate is already open, so a test that releases first gets
      // a decoder that never holds.
      self->changed.wait(lock, [&] { return self->open; });
      return tone();
    };
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  bool wait_entered(int count) {
    std::unique_lock lock(mutex);
    // Gives false after a minute, so a worker that never starts fails the test instead of hanging
    // it.
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return entered >= count; });
  }
  // Every key gets the same samples: 4800 frames at 48 kHz, a tenth of a second at a constant
  // 0.25.
  static piano_host::Decoded tone() {
    auto pcm = vorn_dsp::sample::Pcm::create(48000.0, std::vector<float>(4800, 0.25f));
    if (!pcm) return std::unexpected(std::string("tone"));
    return std::move(*pcm);
  }
};

// Pumps at control time `at` (the audio clock follows the renderer) until
// `done` holds; false after a generous wait.
template <class F>
bool pump_until(Rig& rig, F done, double at = 0.0) {
  // The deadline runs on real time, while `at` stays the same on every pass. Waiting here
  // therefore never ages a load by the host's control clock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    // Rendering first lets the pump that follows see what the renderer has just answered or given
    // back.
    rig.render();
    // A failed pump marks the test as failed but does not end the loop.
    if (auto pumped = rig.host->pump(at); !pumped) ADD_FAILURE() << pumped.error();
    // Asked after the pass, so at least one render and one pump run even when the condition
    // already held.
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Pairs are root and layer. Nothing is checked here, so a test can build keys the host must
// refuse, but both numbers have to fit in eight bits.
std::vector<Key> keys_of(std::initializer_list<std::pair<int, int>> pairs) {
  std::vector<Key> out;
  for (const auto& [root, layer] : pairs) out.push_back(Key{static_cast<std::uint8_t>(root), static_cast<std::uint8_t>(layer)});
  return out;
}

// Searches the dumped text of each command record for the whole quoted kind, so a longer kind that
// merely starts the same does not match. It relies on the dump writing no space after the colon.
bool traced(const Host& host, std::string_view kind) {
  for (const auto& row : host.commands().rows) {
    const std::string text = json::dump(row);
    if (text.find("\"kind\":\"" + std::string(kind) + "\"") != std::string::npos) return true;
  }
  return false;
}

TEST(PianoDecode, KeysNameTheirFilesAndEveryFailureIsASentence) {
  vorn_test::library::PianoBank bank(480, 44100, keys_of({{60, 7}}));
  ASSERT_TRUE(bank.made);
  const auto decoded = piano_host::decode_key(bank.path(), 48000.0, Key{60, 7});
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  // 480 frames times 48000 / 44100 is 522.4, which gives 522 whole frames.
  EXPECT_EQ(decoded->frames(), 522u) << "44.1 kHz read at 48 kHz";

  EXPECT_EQ(piano_host::decode_key(std::nullopt, 48000.0, Key{60, 7}).error(), piano_host::no_bank);
  // Root 61 is refused as a key, while 63 below is a good key whose file the bank lacks, so the
  // two give different sentences.
  EXPECT_EQ(piano_host::decode_key(bank.path(), 48000.0, Key{61, 7}).error(), "Piano cache: Invalid");
  EXPECT_EQ(piano_host::decode_key(bank.path(), 48000.0, Key{63, 7}).error(),
            "Piano sample unavailable: " + (bank.path() / "Eb4v7.flac").string() + ": No such file or directory");
  // The file exists and opens, so the error comes from reading its content. Root 66 is Gb4 in the
  // file names, as 63 is Eb4 and 69 is A4.
  vorn_test::write_file(bank.path() / "Gb4v7.flac", "not a flac file at all, but long enough to be checked in full");
  EXPECT_EQ(piano_host::decode_key(bank.path(), 48000.0, Key{66, 7}).error(), "invalid or incomplete FLAC metadata")
      << "a bad file is the decoder's own sentence";
  // A directory under the sample's name exists but cannot be read as a file. Only the start of the
  // sentence is compared.
  std::filesystem::create_directory(bank.path() / "A4v7.flac");
  EXPECT_EQ(piano_host::decode_key(bank.path(), 48000.0, Key{69, 7}).error().rfind("Piano sample unavailable: ", 0), 0u);
}

TEST(PianoPreparation, RequestsAreCheckedInOrder) {
  Rig rig = make_rig();
  std::vector<Key> many = vorn_test::library::all_piano_keys();
  // This list also holds more than 64 different keys, yet it is answered with invalid_keys, so the
  // length is checked before the limit on distinct keys.
  many.push_back(Key{21, 3});
  EXPECT_EQ(rig.host->prepare_piano_samples(many).error(), piano_host::invalid_keys) << "121 keys";
  // One bad key refuses the whole request, although 60 alone would be accepted.
  EXPECT_EQ(rig.host->prepare_piano_samples(keys_of({{60, 7}, {61, 7}})).error(), piano_host::invalid_keys);
  EXPECT_EQ(rig.host->prepare_piano_samples(keys_of({{0, 7}})).error(), piano_host::invalid_keys);
  const std::vector<Key> all = vorn_test::library::all_piano_keys();
  // One more than the 64 distinct keys a preparation may hold.
  const std::vector<Key> distinct(all.begin(), all.begin() + 65);
  EXPECT_EQ(rig.host->prepare_piano_samples(distinct).error(), piano_host::over_limit);
  // 64 distinct keys plus 56 repeats make 120, the longest list accepted. Repeats count towards
  // the length but not towards the distinct limit, and they collapse into one entry each.
  std::vector<Key> repeated(distinct.begin(), distinct.begin() + 64);
  repeated.insert(repeated.end(), distinct.begin(), distinct.begin() + 56);
  ASSERT_EQ(repeated.size(), 120u);
  auto accepted = rig.host->prepare_piano_samples(repeated);
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_EQ(rig.host->piano()->preparation->entries.size(), 64u);
}

TEST(PianoPreparation, WithoutABankTheLoadsFailAndThePreparationSaysWhy) {
  Rig rig = make_rig();
  // A null decoder leaves the host to its own decoding of bank files, which here has no bank to
  // read.
  rig.host->replace_piano_for_test(std::make_unique<PianoHost>(vorn_test::host::rate, std::nullopt, nullptr));
  auto id = rig.host->prepare_piano_samples(keys_of({{60, 7}, {63, 3}}));
  ASSERT_TRUE(id.has_value()) << id.error();
  // The answer has three forms: an error once the preparation failed, false while it is loading,
  // true when all its keys are resident. This waits for the error.
  ASSERT_TRUE(pump_until(rig, [&] { return !rig.host->piano_preparation_ready(*id).has_value(); }));
  EXPECT_EQ(rig.host->piano_preparation_ready(*id).error(), piano_host::no_bank);
  EXPECT_FALSE(rig.host->piano()->last_error) << "only the preparation wanted the keys";
  // One failed key may settle the preparation while the other load is still out, so the zero is
  // waited for rather than checked at once.
  EXPECT_TRUE(pump_until(rig, [&] { return rig.host->port().commands().piano_sample_credits() == 0; }))
      << "failed loads give their slots back";
}

TEST(PianoPreparation, ABankIsMadeResidentAndASecondPreparationSupersedesTheFirst) {
  vorn_test::library::PianoBank bank;
  ASSERT_TRUE(bank.made);
  Rig rig = make_rig();
  rig.host->replace_piano_for_test(std::make_unique<PianoHost>(vorn_test::host::rate, bank.path(), nullptr));
  auto first = rig.host->prepare_piano_samples(keys_of({{60, 7}, {63, 3}, {66, 11}, {69, 15}, {72, 3}}));
  ASSERT_TRUE(first.has_value()) << first.error();
  // An error counts as false here, so a failed preparation ends in the wait's time-out and is
  // never taken for a ready one.
  ASSERT_TRUE(pump_until(rig, [&] { return rig.host->piano_preparation_ready(*first).value_or(false); }));
  // The preparation holds one pin for each of its five keys.
  EXPECT_EQ(rig.host->piano()->cache.snapshot().total_pins, 5u);
  EXPECT_EQ(rig.host->piano()->published, 5u);

  // The threads are named once they run.
  std::set<std::string> names;
  // Linux lists the threads of this process here, and comm holds each one's name. The kernel keeps
  // at most 15 characters of a name, and these need 13.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("VORN sample ", 0) == 0) names.insert(name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"VORN sample 0", "VORN sample 1", "VORN sample 2", "VORN sample 3"}));

  auto second = rig.host->prepare_piano_samples(keys_of({{60, 7}}));
  ASSERT_TRUE(second.has_value());
  // The first id is out of date as soon as the second request returns, with no pump between them.
  EXPECT_EQ(rig.host->piano_preparation_ready(*first).error(), piano_host::not_current);
  EXPECT_EQ(rig.host->piano_preparation_ready(*second), true) << "already resident";
  EXPECT_EQ(rig.host->piano()->cache.snapshot().total_pins, 1u) << "the first one's holds were released";
  // Cancelling a superseded id answers false rather than an error and leaves the current
  // preparation's pin alone. Cancelling the current one then drops the last pin.
  EXPECT_EQ(rig.host->cancel_piano_preparation(*first), false);
  EXPECT_EQ(rig.host->cancel_piano_preparation(*second), true);
  EXPECT_EQ(rig.host->piano()->cache.snapshot().total_pins, 0u);
}

TEST(PianoWarmUp, FiftyTwoKeysAreRequestedOnce) {
  vorn_test::library::PianoBank bank;
  ASSERT_TRUE(bank.made);
  Rig rig = make_rig();
  rig.host->replace_piano_for_test(std::make_unique<PianoHost>(vorn_test::host::rate, bank.path(), nullptr));
  ASSERT_EQ(piano_host::warm_keys().size(), 52u);
  ASSERT_TRUE(rig.host->warm_piano().has_value());
  ASSERT_TRUE(pump_until(rig, [&] { return rig.host->piano()->published == 52; }));
  EXPECT_EQ(rig.host->piano()->cache.snapshot().live_resources, 52u);
  ASSERT_TRUE(rig.host->warm_piano().has_value());
  // No pump comes between the second call and this check, so a new request could not have been
  // worked off unseen.
  EXPECT_EQ(rig.host->piano()->cache.snapshot().requested_keys, 0u) << "a second warm-up requests nothing";
  for (const Key key : piano_host::warm_keys())
    EXPECT_TRUE(rig.host->piano()->cache.peek(key).has_value()) << int(key.root) << "v" << int(key.layer);
}

TEST(PianoWarmUp, PickingLofiWarmsThePianoAndGlassDoesNot) {
  Rig lofi = make_rig();
  ASSERT_TRUE(lofi.host->select_instrument(vorn_dsp::instrument::Instrument::Felt).has_value());
  // The selection itself sets the flag, before any pump.
  EXPECT_TRUE(lofi.host->piano()->warmed);
  Rig glass = make_rig();
  ASSERT_TRUE(glass.host->select_instrument(vorn_dsp::instrument::Instrument::Glass).has_value());
  EXPECT_FALSE(glass.host->piano()->warmed);
}

TEST(PianoWorkers, AHungDecodeTimesOutAndItsWorkerWaitsForTheLateAnswer) {
  Rig rig = make_rig();
  auto gate = std::make_shared<Gate>();
  rig.host->replace_piano_for_test(std::make_unique<PianoHost>(vorn_test::host::rate, std::nullopt, gate->decoder()));
  auto id = rig.host->prepare_piano_samples(keys_of({{60, 7}}));
  ASSERT_TRUE(id.has_value()) << id.error();
  // The request itself hands the job to a worker, so the decode starts with no pump. From here on
  // worker 0 is held inside the gate.
  ASSERT_TRUE(gate->wait_entered(1));
  ASSERT_TRUE(rig.host->pump(29.9).has_value());
  EXPECT_EQ(rig.host->piano_preparation_ready(*id), false) << "still within its time";
  // The limit includes its end: at 29.9 the load is still in time, at 30.0 it has failed.
  ASSERT_TRUE(rig.host->pump(30.0).has_value());
  EXPECT_EQ(rig.host->piano_preparation_ready(*id).error(), piano_host::timed_out);
  const auto& workers = rig.host->piano()->workers;
  // The thread is still blocked in the decoder, so the worker cannot take another job, although
  // the load's credit and its place in the cache are free again.
  EXPECT_EQ(workers[0].state, Worker::State::Late);
  EXPECT_EQ(rig.host->port().commands().piano_sample_credits(), 0u) << "the reservation was given back";
  EXPECT_EQ(rig.host->piano()->cache.snapshot().loads_in_progress, 0u);

  // The key asked again goes to another worker, never the late one.
  auto again = rig.host->prepare_piano_samples(keys_of({{60, 7}}));
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(gate->wait_entered(2));
  EXPECT_EQ(rig.host->piano()->workers[0].state, Worker::State::Late);
  EXPECT_EQ(rig.host->piano()->workers[1].state, Worker::State::Busy);
  // Lets both decodes finish: the late one on worker 0 and the one in time on worker 1.
  gate->release();
  // At 31.0 the control clock has moved only a second past the pump before the second request, so
  // that load stays within its time.
  ASSERT_TRUE(pump_until(rig, [&] { return rig.host->piano_preparation_ready(*again).value_or(false); }, 31.0));
  // Collecting the late answer makes the worker usable again.
  ASSERT_TRUE(pump_until(rig, [&] { return rig.host->piano()->workers[0].state == Worker::State::Idle; }, 31.0));
  EXPECT_EQ(rig.host->piano()->published, 1u) << "the late answer was dropped, not published";
}

TEST(PianoWorkers, AResultOlderThanThirtySecondsFailsEvenThoughItDecoded) {
  Rig rig = make_rig();
  auto gate = std::make_shared<Gate>();
  // Opened before any decode, so the decoder answers at once and only the control time is late.
  gate->release();
  rig.host->replace_piano_for_test(std::make_unique<PianoHost>(vorn_test::host::rate, std::nullopt, gate->decoder()));
  auto id = rig.host->prepare_piano_samples(keys_of({{60, 7}}));
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(gate->wait_entered(1));
  // Nothing has been pumped yet, so the first pass already sees 45 s, beyond the 30 s limit. The
  // age counts when the result is collected, not when the decode ended.
  ASSERT_TRUE(pump_until(rig, [&] { return !rig.host->piano_preparation_ready(*id).has_value(); }, 45.0));
  EXPECT_EQ(rig.host->piano_preparation_ready(*id).error(), piano_host::timed_out);
  EXPECT_EQ(rig.host->piano()->published, 0u);
}

TEST(PianoWorkers, ANearlyFullQueueKeepsTheResultWholeForTheNextPass) {
  Rig rig = make_rig();
  auto gate = std::make_shared<Gate>();
  gate->release();
  rig.host->replace_piano_for_test(std::make_unique<PianoHost>(vorn_test::host::rate, std::nullopt, gate->decoder()));
  auto id = rig.host->prepare_piano_samples(keys_of({{60, 7}}));
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(gate->wait_entered(1));
  // Fill the ring with sustain changes, leaving no place for the sample.
  auto& commands = rig.host->port().commands();
  bool down = true;
  // Nothing renders during this loop, so no command leaves the ring and the free places run down
  // to zero.
  while (commands.available() > 0) {
    ASSERT_TRUE(commands.sustain(down).has_value());
    down = !down;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // The empty check must come first, because worker 0 cannot be indexed before it exists.
  while (rig.host->piano()->workers.empty() || rig.host->piano()->workers[0].state != Worker::State::Waiting) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    // Collects without rendering. pump_until would let the renderer empty the ring, and the result
    // would then go through.
    ASSERT_TRUE(rig.host->collect_piano().has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // More passes against the full ring must neither publish the result nor lose it.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.host->collect_piano().has_value());
  EXPECT_EQ(rig.host->piano()->published, 0u);
  EXPECT_EQ(rig.host->piano()->workers[0].state, Worker::State::Waiting);
  // Rendering now takes the sustain commands out, which makes room for the held result. It is then
  // published once, in spite of the earlier tries.
  ASSERT_TRUE(pump_until(rig, [&] { return rig.host->piano_preparation_ready(*id).value_or(false); }));
  EXPECT_EQ(rig.host->piano()->published, 1u);
}

TEST(PianoVoices, APlayedNoteWaitsForItsSamplesAndAReleasedOneCostsNoCommand) {
  Rig rig = make_rig();
  auto gate = std::make_shared<Gate>();
  auto piano = std::make_unique<PianoHost>(vorn_test::host::rate, std::nullopt, gate->decoder());
  piano->warmed = true;  // only the note's keys load
  rig.host->replace_piano_for_test(std::move(piano));
  // The flag has to be set by now, because selecting the instrument would otherwise start the
  // warm-up of 52 keys.
  ASSERT_TRUE(rig.host->select_instrument(vorn_dsp::instrument::Instrument::Piano).has_value());
  ASSERT_TRUE(rig.host->player_on(61, 0.8).has_value());
  // With the gate shut no sample can arrive, so the voice stays pending and nothing has been
  // attached.
  ASSERT_EQ(rig.host->piano()->pending.entries().size(), 1u);
  EXPECT_FALSE(traced(*rig.host, "attach-piano"));
  gate->release();
  ASSERT_TRUE(pump_until(rig, [&] { return rig.host->piano()->pending.entries().empty(); }));
  // The attachment's record is kept once the renderer answers it.
  ASSERT_TRUE(pump_until(rig, [&] { return traced(*rig.host, "attach-piano"); }));
  ASSERT_TRUE(rig.host->player_off(61).has_value());
}

TEST(PianoVoices, AVoiceReleasedBeforeItsSamplesIsDroppedWithoutAnAttach) {
  Rig rig = make_rig();
  auto gate = std::make_shared<Gate>();
  auto piano = std::make_unique<PianoHost>(vorn_test::host::rate, std::nullopt, gate->decoder());
  piano->warmed = true;  // only the note's keys load
  rig.host->replace_piano_for_test(std::move(piano));
  ASSERT_TRUE(rig.host->select_instrument(vorn_dsp::instrument::Instrument::Piano).has_value());
  ASSERT_TRUE(rig.host->player_on(61, 0.8).has_value());
  ASSERT_EQ(rig.host->piano()->pending.entries().size(), 1u);
  ASSERT_TRUE(rig.host->player_off(61).has_value());
  // The release takes the voice off the pending list within the call, before any pump.
  EXPECT_TRUE(rig.host->piano()->pending.entries().empty());
  gate->release();
  // The load is not withdrawn along with its voice and is still published. One key is enough here,
  // since the note may ask for more than one.
  ASSERT_TRUE(pump_until(rig, [&] { return rig.host->piano()->published >= 1; }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rig.host->pump(0.0).has_value());
  EXPECT_FALSE(traced(*rig.host, "attach-piano"));
}

TEST(PianoVoices, AFailedLoadEndsTheVoicesWaitingForIt) {
  Rig rig = make_rig();
  auto piano = std::make_unique<PianoHost>(vorn_test::host::rate, std::nullopt, nullptr);
  piano->warmed = true;
  rig.host->replace_piano_for_test(std::move(piano));
  ASSERT_TRUE(rig.host->select_instrument(vorn_dsp::instrument::Instrument::Piano).has_value());
  ASSERT_TRUE(rig.host->player_on(61, 0.8).has_value());
  // The failed load alone must take the voice off the pending list, since the key is never
  // released.
  ASSERT_TRUE(pump_until(rig, [&] { return rig.host->piano()->pending.entries().empty(); }));
  // Unlike a failure that only a preparation was waiting for, this one is kept as the host's last
  // error.
  EXPECT_EQ(rig.host->piano()->last_error, std::string(piano_host::no_bank)) << "a played key's failure matters";
}

TEST(PianoDrain, StopClosesTheLoaderAndTheHostDrains) {
  vorn_test::library::PianoBank bank;
  ASSERT_TRUE(bank.made);
  Rig rig = make_rig();
  rig.host->replace_piano_for_test(std::make_unique<PianoHost>(vorn_test::host::rate, bank.path(), nullptr));
  ASSERT_TRUE(rig.host->warm_piano().has_value());
  auto id = rig.host->prepare_piano_samples(keys_of({{21, 3}, {108, 15}}));
  ASSERT_TRUE(id.has_value());
  // A single pass, so the stop is likely to find much of the warm-up still unfinished.
  ASSERT_TRUE(rig.host->pump(0.0).has_value());
  ASSERT_TRUE(rig.host->cancel_piano_preparation(*id).has_value());
  ASSERT_TRUE(rig.host->stop("stopped").has_value());
  // Requests are refused as soon as stop returns, without waiting for the drain.
  EXPECT_EQ(rig.host->prepare_piano_samples(keys_of({{60, 7}})).error(), session_closed);
  // Draining needs the renderer to keep running so that it can give its samples back, hence the
  // wait that renders.
  ASSERT_TRUE(pump_until(rig, [&] { return rig.host->drained(); }));
  const json::Value report = rig.host->cleanup();
  EXPECT_EQ(json::dump(report["piano"]["workers"]), "0");
  EXPECT_EQ(json::dump(report["piano"]["owned"]), "0");
  EXPECT_EQ(json::dump(report["piano"]["credits"]), "0");
}

// The snapshot's piano counts over a warm-up and its end: the samples the
// workers made are owned until the renderer gives them back, or, when the
// device went first, until their ownership is forced from the dropped
// renderer.
TEST(PianoCounts, TheSnapshotCountsOwnedSamplesUntilTheyAreReturnedOrForced) {
  vorn_test::library::PianoBank bank;
  ASSERT_TRUE(bank.made);
  for (const bool device_first : {false, true}) {
    SCOPED_TRACE(device_first ? "the device went first" : "the renderer gave them back");
    Rig rig = make_rig();
    rig.host->replace_piano_for_test(std::make_unique<PianoHost>(vorn_test::host::rate, bank.path(), nullptr));
    ASSERT_TRUE(rig.host->warm_piano().has_value());
    const PianoCounts warming = snapshot(*rig.host).piano;
    // Before any pump a key may be waiting, decoding or cached, depending on the workers' speed.
    // Only the sum is fixed.
    EXPECT_EQ(warming.queued + warming.preparing + warming.cached, 52u);
    EXPECT_GT(warming.workers, 0u);
    EXPECT_EQ(warming.owned, 0u);
    ASSERT_TRUE(pump_until(rig, [&] { return rig.host->piano()->published >= 52; }));
    const PianoCounts warm = snapshot(*rig.host).piano;
    EXPECT_EQ(warm.cached, 52u);
    EXPECT_EQ(warm.owned, 52u);
    EXPECT_GT(warm.owned_bytes, 0u);
    EXPECT_EQ(warm.loaded, 52u);
    EXPECT_EQ(warm.returned + warm.forced + warm.pending, 0u);
    ASSERT_TRUE(rig.host->stop("device-close").has_value());
    if (device_first) {
      // The renderer must be gone before the host is told, because ownership is then taken back
      // without its help.
      rig.renderer.reset();
      ASSERT_TRUE(rig.host->after_device_drop().has_value());
      // A worker that had not yet taken its stop when the device went is
      // joined by a later pump, once it has ended (no renderer to run now).
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      // If the minute runs out, the loop just ends and the check for zero workers below reports
      // it.
      while (snapshot(*rig.host).piano.workers != 0 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(rig.host->pump(0.0).has_value());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } else {
      ASSERT_TRUE(pump_until(rig, [&] { return rig.host->drained(); }));
    }
    const PianoCounts ended = snapshot(*rig.host).piano;
    EXPECT_EQ(ended.owned, 0u);
    EXPECT_EQ(ended.owned_bytes, 0u);
    EXPECT_EQ(ended.workers, 0u);
    // Loaded is a running total and does not fall when samples go. Each of the 52 ends in exactly
    // one of the two counts below, returned or forced.
    EXPECT_EQ(ended.loaded, 52u);
    EXPECT_EQ(ended.returned, device_first ? 0u : 52u);
    EXPECT_EQ(ended.forced, device_first ? 52u : 0u);
  }
}

// A stop can meet the loader anywhere: before the first job, with decodes
// in flight, between a preparation and its cancel, after the warm-up came
// in. Each way ends drained with nothing left owned.
TEST(PianoDrain, AStopAtAnyPointOfPrepareCancelAndWarmEndsDrained) {
  vorn_test::library::PianoBank bank;
  ASSERT_TRUE(bank.made);
  // The pumps come after the optional wait for the warm-up, and the cancel comes after the pumps,
  // just before the stop.
  struct Round {
    int pumps_before_stop;
    bool cancel;
    bool until_warm;
  };
  for (const Round round : {Round{0, false, false}, Round{1, true, false}, Round{3, false, false},
                            Round{2, true, true}, Round{0, true, true}}) {
    SCOPED_TRACE(testing::Message() << round.pumps_before_stop << " pumps, cancel " << round.cancel << ", warm "
                                    << round.until_warm);
    Rig rig = make_rig();
    rig.host->replace_piano_for_test(std::make_unique<PianoHost>(vorn_test::host::rate, bank.path(), nullptr));
    ASSERT_TRUE(rig.host->warm_piano().has_value());
    auto id = rig.host->prepare_piano_samples(keys_of({{21, 3}, {60, 7}, {108, 15}}));
    ASSERT_TRUE(id.has_value());
    if (round.until_warm) {
      // At least 52, because keys of the preparation may be published as well as those of the
      // warm-up.
      ASSERT_TRUE(pump_until(rig, [&] { return rig.host->piano()->published >= 52; }));
    }
    for (int i = 0; i < round.pumps_before_stop; ++i) ASSERT_TRUE(rig.host->pump(0.0).has_value());
    if (round.cancel) {
      ASSERT_TRUE(rig.host->cancel_piano_preparation(*id).has_value());
    }
    ASSERT_TRUE(rig.host->stop("stopped").has_value());
    ASSERT_TRUE(pump_until(rig, [&] { return rig.host->drained(); }));
    const json::Value report = rig.host->cleanup();
    EXPECT_EQ(json::dump(report["piano"]["workers"]), "0");
    EXPECT_EQ(json::dump(report["piano"]["owned"]), "0");
    EXPECT_EQ(json::dump(report["piano"]["credits"]), "0");
  }
}

}  // namespace
}  // namespace vorn_native_audio::control
