/*
 * Checks the maker that stands between the window and the worker thread: what a drop, a hover or a
 * finished making does to the one record that the page reads. The record's own rules are tested
 * first without a thread. The later tests run a real worker, most of them holding it at gates, so
 * that they can look at a moment that would otherwise pass too quickly. No real instrument is made
 * here: the recordings dropped are absent or cut short, so each making ends soon with an error.
 */
#include "desktop/src/make/maker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "base/src/json_writer.h"
#include "test-support/src/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace make = vorn_desktop::make;
namespace protocol = vorn_desktop_protocol;
using protocol::CaptureStep;
using Paths = std::vector<fs::path>;

// The record as the page receives it. One comparison of the text covers every field, nulls and
// order included.
std::string text_of(const protocol::InstrumentCapture& record) {
  std::string text;
  vorn_base::json::TextWriter out(text);
  protocol::put(out, record);
  return text;
}

// A gate the worker waits at until the test opens it.
struct Gate {
  // Permits are counted, so an opening given before the worker arrives is kept and lets it
  // straight through.
  std::counting_semaphore<16> open{0};
  std::counting_semaphore<16> reached{0};
  // Arrival is announced before the wait. A test that has acquired `reached` knows that the worker
  // has come this far and goes no further until it is opened.
  void pass() {
    reached.release();
    open.acquire();
  }
};

// A running maker over a temporary library whose worker can be held, and
// told when it has let go of everything.
struct Running {
  vorn_test::TempFolder root;
  // Shared with the functions handed to the worker, which keep the gates alive for as long as they
  // may be called.
  std::shared_ptr<Gate> before = std::make_shared<Gate>(), after = std::make_shared<Gate>(),
                        begun = std::make_shared<Gate>();
  // Set by the worker as it ends, through a pointer to this object, so the destructor waits for it
  // before the members go.
  std::promise<void> exited;
  std::shared_ptr<make::Maker> maker;

  // `hold` names the gates the worker stops at, each once.
  explicit Running(std::vector<std::string> hold = {}) {
    make::Setup setup;
    setup.paths = vorn_native_window::view::library::Folders::under(root.path);
    make::WorkerGates gates;
    const auto once = [&](const char* which, std::shared_ptr<Gate> gate) -> std::function<void()> {
      // A gate that wasn't asked for becomes an empty function, so the worker has nothing to stop
      // at.
      if (std::find(hold.begin(), hold.end(), which) == hold.end()) return {};
      // Held by pointer so that copies of the returned function share one flag. After the first
      // stop the gate lets the worker by, so a single opening is enough however many recordings
      // follow.
      auto used = std::make_shared<bool>(false);
      return [gate, used] {
        if (*used) return;
        *used = true;
        gate->pass();
      };
    };
    gates.before_receive = once("before", before);
    gates.after_receive = once("after", after);
    gates.begun = once("begun", begun);
    gates.exited = [this] { exited.set_value(); };
    auto started = make::Maker::start(std::move(setup), std::move(gates));
    EXPECT_TRUE(started) << started.error();
    maker = *started;
  }
  ~Running() {
    // Every gate is opened first, since a worker still held at one could never end. A permit
    // nobody needs does no harm.
    for (auto* g : {before.get(), after.get(), begun.get()}) g->open.release();
    auto done = exited.get_future();
    // Drops the reference held here, which is what tells the worker to finish.
    maker.reset();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the worker ends with the maker";
  }
  // Waits until the worker is idle again after making `name` (any, when empty).
  protocol::InstrumentCapture settled(std::string_view name) const {
    // At most 15000 looks 2 ms apart, about 30 s. The name matters when several recordings are
    // queued: the record can be idle for a moment after an earlier one, and that must not be taken
    // for the end.
    for (int i = 0; i < 15000; ++i) {
      auto s = maker->state();
      if (!s.working && (name.empty() || s.name == name)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "the maker stays busy: " << text_of(maker->state());
    return maker->state();
  }
};

TEST(MakerRecord, StartsAsTheProtocolSays) {
  EXPECT_EQ(text_of(make::Maker().state()),
            R"({"revision":0,"working":false,"line":"","instrument":null,"name":"","step":null,"started":null,)"
            R"("outcome":null,"made":null,"window":false})");
}

TEST(MakerRecord, EachChangeRaisesTheRevisionByOne) {
  make::Shared shared;
  const auto revision = [&] { return shared.copy().revision; };
  // Steps count only while something is being made, so a late report can't put a step on an idle
  // record.
  shared.step(CaptureStep::Fitting);  // not working: nothing
  EXPECT_EQ(revision(), 0u);
  shared.begin("Night hum", CaptureStep::Waiting);
  EXPECT_EQ(revision(), 1u);
  auto r = shared.copy();
  EXPECT_TRUE(r.working);
  EXPECT_EQ(r.line, "Capturing Night hum…");
  EXPECT_EQ(r.step, CaptureStep::Waiting);
  EXPECT_GT(*r.started, 1.6e12);
  shared.step(CaptureStep::Reading);
  shared.step(CaptureStep::Reading);
  EXPECT_EQ(revision(), 2u) << "a repeated step changes nothing";
  shared.window(true);
  shared.window(true);
  EXPECT_EQ(revision(), 3u) << "the window reported open twice";
  // Ending clears the step and sets the outcome, but it is one change: the revision goes from 3 to
  // 4, so a reader never sees half of it.
  shared.ended(make::Made{"night-hum", "Night hum", "Rhodes"});
  r = shared.copy();
  EXPECT_EQ(r.revision, 4u);
  EXPECT_FALSE(r.working);
  EXPECT_EQ(r.step, std::nullopt);
  EXPECT_EQ(r.line, "Captured · Night hum · its sound on Rhodes");
  EXPECT_EQ(r.instrument, "night-hum");
  EXPECT_EQ(r.made, "Night hum");
  EXPECT_EQ(r.outcome, protocol::CaptureOutcome::Made);
  EXPECT_EQ(r.name, "Night hum") << "the name stays";
  EXPECT_TRUE(r.window);

  // A failure after a success must clear the instrument and its name, or the page would offer the
  // old one beside the new error.
  shared.ended(std::unexpected(std::string("Take is silent.")));
  r = shared.copy();
  EXPECT_EQ(r.revision, 5u);
  EXPECT_EQ(r.line, "Take is silent.");
  EXPECT_EQ(r.instrument, std::nullopt);
  EXPECT_EQ(r.made, std::nullopt);
  EXPECT_EQ(r.outcome, protocol::CaptureOutcome::Failed);
  // With no builtin the line stops after the name.
  shared.ended(make::Made{"take", "Take", std::nullopt});
  EXPECT_EQ(shared.copy().line, "Captured · Take");
  // The summary's warnings are on the line, each after its own mark.
  shared.ended(make::Made{"take", "Take", std::nullopt,
                          {"A5 tuning uncertain: the capture analysis reads the sample +11.8 cents, the lab's "
                           "fundamental +0.4; the zone is tuned by the lab's fundamental",
                           "F5-A6 play the A5 sample stretched up to 12 semitones (down 4, up 12); a note "
                           "recorded nearer would sound truer"}});
  EXPECT_EQ(shared.copy().line,
            "Captured · Take · A5 tuning uncertain: the capture analysis reads the sample +11.8 cents, the lab's "
            "fundamental +0.4; the zone is tuned by the lab's fundamental · F5-A6 play the A5 sample stretched up "
            "to 12 semitones (down 4, up 12); a note recorded nearer would sound truer");
}

TEST(MakerPaths, RecordingsAndRouting) {
  // Only the last extension counts, in any case. A bare "wav" has none, ".wav" is a hidden file's
  // whole name, and "i.wav.pdf" is a PDF.
  const Paths picked{"a.WAV", "b.wave", "c.Aif", "d.aiff", "e.AIFC", "f.flac", "g.mp3", "h.vornInstrument",
                     "wav", ".wav", "i.wav.pdf"};
  EXPECT_EQ(make::recordings(picked), (Paths{"a.WAV", "b.wave", "c.Aif", "d.aiff", "e.AIFC", "f.flac"}));
  const auto routed = make::route_selection(picked);
  EXPECT_EQ(routed.instruments, Paths{"h.vornInstrument"});
  // Everything that isn't an instrument goes here, files of no use included: 11 picked less one
  // leaves 10. Sorting out the recordings is left to the drop, which can then say why it refuses.
  EXPECT_EQ(routed.others.size(), picked.size() - 1);
  EXPECT_EQ(routed.others.front(), "a.WAV");
}

TEST(Maker, HintsWhileIdleOnly) {
  Running r({"begun"});
  auto& m = *r.maker;
  m.hovering({"notes.pdf"});
  EXPECT_EQ(m.state().line, "VORN makes instruments from WAV, AIFF or FLAC recordings.");
  // One recording among the files is enough for the hint. Its name is made from the file's: folder
  // and extension go, the underscore becomes a space and the first letter a capital.
  m.hovering({"notes.pdf", "/takes/my_take.flac"});
  EXPECT_EQ(m.state().line, "Drop to make an instrument from My take");
  const auto before = m.state().revision;
  m.hovering({});
  EXPECT_EQ(m.state().revision, before) << "an empty drag changes nothing";
  m.left();
  EXPECT_EQ(m.state().line, "");
  EXPECT_EQ(m.state().revision, before + 1);

  // Busy: hovering and leaving change nothing; a drop of no recording says why.
  m.dropped({r.root / "Take 1.WAV"});
  // With the worker held here nothing but the test can change the record, so the exact revisions
  // below can be relied on.
  r.begun->reached.acquire();
  const auto busy = m.state();
  m.hovering({"a.wav"});
  m.left();
  EXPECT_EQ(m.state().revision, busy.revision);
  m.dropped({"notes.pdf"});
  EXPECT_EQ(m.state().line, "VORN makes instruments from WAV, AIFF or FLAC recordings.");
  EXPECT_TRUE(m.state().working);
  // The refusal replaces the line and raises the revision once, while the making under way stays
  // as it was.
  EXPECT_EQ(m.state().revision, busy.revision + 1);
}

TEST(Maker, ADropWaitsThenReads) {
  Running r({"before", "begun"});
  auto& m = *r.maker;
  // The worker is held before it takes anything from the queue, so the drop below is certain to be
  // seen waiting.
  r.before->reached.acquire();
  m.dropped({r.root / "Take 1.WAV"});
  auto s = m.state();
  EXPECT_TRUE(s.working);
  EXPECT_EQ(s.line, "Capturing Take 1…");
  EXPECT_EQ(s.name, "Take 1");
  EXPECT_EQ(s.step, CaptureStep::Waiting);
  r.before->open.release();
  r.begun->reached.acquire();
  EXPECT_EQ(m.state().step, CaptureStep::Reading);
  // Taking the recording up is one change, from Waiting to Reading; the line and name were set at
  // the drop.
  EXPECT_EQ(m.state().revision, s.revision + 1);
  r.begun->open.release();
  s = r.settled("Take 1");
  EXPECT_EQ(s.outcome, protocol::CaptureOutcome::Failed);
  // No such file was written, so the making fails at opening.
  EXPECT_EQ(s.line, "Couldn't open Take 1.");
}

TEST(Maker, AFullQueueRefusesWithTheRecordingsOwnName) {
  const Paths six{"a1.wav", "a2.wav", "a3.wav", "a4.wav", "a5.wav", "a6.wav"};
  // The queue holds four. If the worker has already taken A1, A2 to A5 fill it and A6 alone is
  // refused: one change to begin and one refusal make 2. If it has taken nothing, A1 to A4 fill it
  // and both A5 and A6 are refused, which makes 3.
  for (const bool taken_first : {true, false}) {
    Running r({taken_first ? "after" : "before"});
    auto& m = *r.maker;
    if (taken_first) {
      m.dropped({six[0]});
      r.after->reached.acquire();
      m.dropped({six.begin() + 1, six.end()});
    } else {
      r.before->reached.acquire();
      m.dropped(six);
    }
    const auto s = m.state();
    // The first begins; each refusal is one change more.
    EXPECT_EQ(s.revision, taken_first ? 2u : 3u) << taken_first;
    EXPECT_TRUE(s.working);
    // The line names the last recording refused, while `name` below still tells which one is being
    // made.
    EXPECT_EQ(s.line, "Still capturing. Drop A6 again when it's done.");
    EXPECT_EQ(s.name, "A1");
  }
}

TEST(Maker, WithoutAWorkerCaptureIsNotAvailable) {
  // A maker built directly and not through `start` has no worker. The drop must be refused at
  // once, or the record would say it is working for ever.
  make::Maker none;
  none.dropped({"take.wav"});
  EXPECT_EQ(none.state().line, "Capture is not available.");
  EXPECT_FALSE(none.state().working);
}

TEST(Maker, EveryDropIsMadeInTurn) {
  Running r;
  // Cut short after the header: the reader refuses it itself.
  for (const char* name : {"one.wav", "two.wav", "three.wav"})
    vorn_test::write_file(r.root / name, std::string("RIFF\x24\0\0\0WAVEfmt ", 16));
  // One drop of three, in order. Waiting for the third by name skips any idle moment between them.
  r.maker->dropped({r.root / "one.wav", r.root / "two.wav", r.root / "three.wav"});
  // Each ends before the next begins; the last line is the third's.
  const auto s = r.settled("Three");
  EXPECT_EQ(s.line, "Couldn't read Three. VORN reads WAV, AIFF and FLAC.");
  EXPECT_EQ(s.name, "Three");
}

}  // namespace

namespace {

// Drops and hovers from this thread, the page's reads from another, and the
// worker's updates, all at once: every record read is whole, and its
// revision never goes back.
TEST(Maker, DropsHoversAndReadsRace) {
  Running r;
  // The length is given because the bytes hold zeros, at which a plain string would stop. Such
  // short files fail quickly, so the worker changes the record often during the race.
  for (const char* name : {"a.wav", "b.wav"})
    vorn_test::write_file(r.root / name, std::string("RIFF\x24\0\0\0WAVEfmt ", 16));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // Written by the page thread and read here only after the join, so it needs no lock.
  std::string seen;
  std::thread page([&] {
    std::uint64_t last = 0;
    while (!done.load()) {
      const auto s = r.maker->state();
      // An equal revision is fine, as nothing may have changed since the last read; a smaller one
      // means that an older record was served after a newer one.
      if (s.revision < last) ++torn;
      if (!s.working && s.step) {  // idle never shows a step
        // Only the first bad record is kept, to be shown if the test fails.
        if (torn++ == 0) seen = text_of(s);
      }
      last = s.revision;
    }
  });
  // Drops come faster than they may be made, so some can be refused by a full queue. That belongs
  // to the mix, and the test counts no makings.
  for (int i = 0; i < 200; ++i) {
    r.maker->hovering({r.root / "a.wav"});
    r.maker->dropped({r.root / (i % 2 == 0 ? "a.wav" : "b.wav")});
    r.maker->left();
    r.maker->window(i % 3 == 0);
  }
  (void)r.settled("");
  // Set only once the maker is idle, so the page thread goes on reading through the worker's last
  // updates.
  done.store(true);
  page.join();
  EXPECT_EQ(torn.load(), 0) << seen;
}

}  // namespace
