/*
 * Tests the making of a film, where a page encodes the pictures and the exporter waits for them.
 * Starting a `PagePicture` puts a job with a fresh token in the `Films` table; the page side takes
 * the job, posts batches of frames under that token and ends with done or failed, while `next`
 * hands each of these to the writer. The first tests drive this with a stepped clock and a
 * hand-raised stop flag. The later ones go through a live session's commands and check the
 * finished MP4 with ffprobe.
 */
#include "desktop/src/export/video.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "desktop/src/export/export.h"
#include "desktop/tests/support/session.h"
#include "native-window/src/view/visuals.h"
#include "test-support/src/h264_frames.h"
#include "test-support/src/songs/songs.h"
#include "test-support/src/temp_folder.h"

namespace film_test {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace video = vorn_desktop::exports::video;
namespace film = vorn_native_window::exports::film;
using vorn_desktop_protocol::exports::ExportKind;
using vorn_desktop_protocol::exports::FilmOptions;
using namespace std::chrono_literals;

// The one text for two cases: a page command whose token is not the running film's, and an export
// that was cancelled.
const std::string stopped = "Stopped. Nothing was saved.";

// One encoded picture as it travels in a batch. The key flag is a whole byte, and the tests send 2
// as well as 1 to show that both count as a key picture.
struct Record {
  std::uint32_t index = 0;
  std::uint8_t key = 0;
  std::string bytes;
};

// Appends the value lowest byte first, whatever the machine's own order: 47 becomes 2f 00 00 00.
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Builds a batch as the page would send it: a 12-byte header of version, token and count, then for
// each record its index, key byte, length and bytes. A record thus costs 9 bytes plus its picture.
// Passing `count` makes the header claim a number of records that differs from what follows, which
// the malformed cases rely on.
std::string body(std::uint32_t version, std::uint32_t token, const std::vector<Record>& records,
                 std::optional<std::uint32_t> count = std::nullopt) {
  std::string out;
  put32(out, version);
  put32(out, token);
  put32(out, count.value_or(static_cast<std::uint32_t>(records.size())));
  for (const Record& r : records) {
    put32(out, r.index);
    out.push_back(static_cast<char>(r.key));
    put32(out, static_cast<std::uint32_t>(r.bytes.size()));
    out += r.bytes;
  }
  return out;
}

// A small 720p film at 60 frames a second, three frames long unless told otherwise. Its size
// matches the default bit rate of `Table::picture`.
film::FilmPlan plan(std::uint32_t frames = 3) {
  film::FilmPlan p;
  // One event a quarter second in; its kind is the page's business.
  p.events.resize(1);
  p.events[0].at = 0.25;
  p.width = 1280;
  p.height = 720;
  p.frame_rate = 60;
  p.frames = frames;
  return p;
}

// A film table on a clock the test moves, and a stop flag it raises.
struct Table {
  std::shared_ptr<vorn_platform::SteppedClock> clock = std::make_shared<vorn_platform::SteppedClock>();
  video::Films films{clock};
  vorn_desktop::exports::progress::Flag stop = std::make_shared<std::atomic<bool>>(false);
  // Pictures made here share one table, clock and stop flag, so a test can start two films against
  // each other. The table must outlive them.
  video::PagePicture picture(std::uint32_t rate = 9'000'000) { return video::PagePicture(films, stop, rate); }
};

// Absent options mean 1080p at 30. Height and frame rate must each be one of the two offered
// values; 900 lines or 25 frames are refused even when the other value is good.
TEST(FilmSize, SizesAndBitRates) {
  struct Case {
    std::optional<FilmOptions> options;
    std::optional<video::Size> size;
    std::uint32_t rate;
  };
  const Case cases[] = {
      {std::nullopt, video::Size{1920, 1080, 30}, 12'000'000},
      {FilmOptions{720, 60}, video::Size{1280, 720, 60}, 9'000'000},
      {FilmOptions{720, 30}, video::Size{1280, 720, 30}, 6'000'000},
      {FilmOptions{1080, 60}, video::Size{1920, 1080, 60}, 18'000'000},
      {FilmOptions{900, 30}, std::nullopt, 0},
      {FilmOptions{720, 25}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const auto size = video::film_size(c.options);
    const std::string what = c.options ? std::to_string(c.options->height) + "p" + std::to_string(c.options->fps)
                                       : std::string("absent");
    if (!c.size) {
      ASSERT_FALSE(size) << what;
      EXPECT_EQ(size.error(), "Choose 1080p or 720p, at 30 or 60 frames a second.") << what;
      continue;
    }
    ASSERT_TRUE(size) << what;
    EXPECT_EQ(*size, *c.size) << what;
    EXPECT_EQ(video::bit_rate(*size), c.rate) << what;
  }
}

TEST(FilmFrames, TheBodyIsReadExactly) {
  struct Case {
    const char* what;
    std::optional<std::string> body;
    std::optional<std::string> error;  // none: sent
    std::size_t frames = 0;
  };
  // Eight bytes hold the version and token but not the count. Sent as version 47 they are cut
  // short, while as 46 the version is refused first, so the version is checked before the header's
  // full length.
  std::string eight_47 = body(47, 1, {}).substr(0, 8);
  std::string eight_46 = body(46, 1, {}).substr(0, 8);
  // The record still claims four bytes, but only three are left.
  std::string past_end = body(47, 1, {{0, 1, "abcd"}});
  past_end.pop_back();
  const std::string cut = "The film's frames were cut short.";
  const std::vector<Case> cases{
      {"an empty batch", body(47, 1, {}), std::nullopt, 0},
      {"two records", body(47, 1, {{0, 2, "key"}, {1, 0, ""}}), std::nullopt, 2},
      {"8 bytes at 47", eight_47, cut},
      {"8 bytes at 46", eight_46, "Unsupported VORN desktop bridge version"},
      {"3 bytes", std::string("\x2f\0\0", 3), cut},
      {"no bytes", std::string(), cut},
      {"a length past the end", past_end, cut},
      {"a header past the end", body(47, 1, {{0, 1, "ab"}}, 2), cut},
      {"one trailing byte", body(47, 1, {{0, 1, "ab"}}) + "x", "The film's frames do not add up."},
      {"a JSON body", std::nullopt, "The film's frames come as bytes."},
      {"every frame announced", body(47, 1, {}, 0xffffffffu), cut},
      {"another film's token", body(47, 9, {}), stopped},
  };
  for (const Case& c : cases) {
    // A new table for each case makes its film the first, with token 1, which is the token the
    // bodies carry. The case with token 9 is well formed and fails on the token alone.
    Table t;
    auto picture = t.picture();
    ASSERT_TRUE(picture.start(plan()));
    ASSERT_TRUE(t.films.take_job());
    const auto sent = video::desktop_film_frames(t.films, c.body);
    if (c.error) {
      ASSERT_FALSE(sent) << c.what;
      EXPECT_EQ(sent.error(), *c.error) << c.what;
      // Nothing reached the film: the stop flag ends its wait.
      t.stop->store(true);
      EXPECT_TRUE(std::holds_alternative<film::Failed>(picture.next())) << c.what;
      continue;
    }
    ASSERT_TRUE(sent) << c.what << ": " << sent.error();
    auto batch = picture.next();
    ASSERT_TRUE(std::holds_alternative<film::Frames>(batch)) << c.what;
    const auto& frames = std::get<film::Frames>(batch).frames;
    ASSERT_EQ(frames.size(), c.frames) << c.what;
    // The key byte 2 reads as true, and a record with no bytes is kept as an empty frame instead
    // of being refused.
    if (c.frames == 2) {
      EXPECT_EQ(std::string(frames[0].bytes.begin(), frames[0].bytes.end()), "key");
      EXPECT_TRUE(frames[0].key);
      EXPECT_EQ(frames[1].index, 1u);
      EXPECT_FALSE(frames[1].key);
      EXPECT_TRUE(frames[1].bytes.empty());
    }
  }
}

TEST(FilmFrames, AHugeCountReservesAtMostTheCap) {
  // The records are read one by one, so a claim alone costs nothing.
  std::string claimed = body(47, 1, {{0, 1, "a"}}, 0xffffffffu);
  // The header claims 4294967295 records but holds one. Reading must fail when the bytes run out,
  // not try to make room for the claim.
  const auto read = video::read_frames(claimed);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "The film's frames were cut short.");
  auto ok = video::read_frames(body(47, 3, {{0, 1, "a"}}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->token, 3u);
  // The cap is on the room set aside before reading. A correct batch of one record stays within it
  // too.
  EXPECT_LE(ok->frames.capacity(), video::reserved_frames);
}

// Follows two films through one table. It covers a job handed out once, a second start refused, a
// newer film taking over from an older one, and the session ending when the newest picture is
// dropped.
TEST(FilmSession, TheJobOnceThenNullAndOnlyTheNewestTokenCounts) {
  Table t;
  // With no film running the answer is a successful null, so a polling page can tell "nothing yet"
  // from an error. The outer value is the result, the inner one the optional job.
  EXPECT_EQ(*video::desktop_film_job(t.films, 47), std::nullopt);
  EXPECT_EQ(video::desktop_film_job(t.films, 46).error(), "Unsupported VORN desktop bridge version");
  auto first = t.picture();
  ASSERT_TRUE(first.start(plan(3)));
  const auto job = video::desktop_film_job(t.films, 47);
  ASSERT_TRUE(job && *job);
  EXPECT_EQ((*job)->token, 1u);
  EXPECT_EQ((*job)->width, 1280u);
  EXPECT_EQ((*job)->height, 720u);
  EXPECT_EQ((*job)->fps, 60u);
  EXPECT_EQ((*job)->frames, 3u);
  EXPECT_EQ((*job)->bit_rate, 9'000'000u);
  ASSERT_EQ((*job)->events.size(), 1u);
  // Sequence numbers start at 1. The plan's single time of 0.25 fills both the audio time and the
  // control time, while the audio frame stays 0.
  EXPECT_EQ((*job)->events[0].sequence, 1u);
  EXPECT_EQ((*job)->events[0].audio_frame, 0u);
  EXPECT_EQ((*job)->events[0].audio_time, 0.25);
  EXPECT_EQ((*job)->events[0].control_seconds, 0.25);
  EXPECT_EQ(*video::desktop_film_job(t.films, 47), std::nullopt);

  // The refused second start leaves the running film alone: token 1 can still finish it, and
  // `next` then returns Done.
  const auto twice = first.start(plan(3));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "The film started twice.");
  EXPECT_TRUE(video::desktop_film_done(t.films, 47, 1, {1, 2}));
  EXPECT_TRUE(std::holds_alternative<film::Done>(first.next()));

  // A newer film replaces the first: the first's token is refused and its
  // picture sees its channel closed.
  auto second = t.picture();
  ASSERT_TRUE(second.start(plan(3)));
  EXPECT_EQ((*video::desktop_film_job(t.films, 47))->token, 2u);
  // Failed, frames and done are each tried with the old token, and none may reach the film that
  // now runs.
  EXPECT_EQ(video::desktop_film_failed(t.films, 47, 1, "late").error(), stopped);
  EXPECT_EQ(video::desktop_film_frames(t.films, body(47, 1, {})).error(), stopped);
  EXPECT_EQ(video::desktop_film_done(t.films, 47, 1, {}).error(), stopped);
  // Neither the clock nor the stop flag has moved, so this failure can come only from the film
  // having been replaced.
  const auto closed = first.next();
  ASSERT_TRUE(std::holds_alternative<film::Failed>(closed));
  EXPECT_EQ(std::get<film::Failed>(closed).message,
            "The visual stopped answering while the film was made. Keep VORN open and try exporting again.");
  EXPECT_TRUE(video::desktop_film_frames(t.films, body(47, 2, {})));
  {
    // The older picture's drop leaves the newer session.
    video::PagePicture gone = std::move(first);
  }
  EXPECT_TRUE(video::desktop_film_frames(t.films, body(47, 2, {})));
  {
    // Dropping the newest film's picture ends the session: its own token is refused from then on,
    // and polling for a job gives null again.
    video::PagePicture gone = std::move(second);
  }
  EXPECT_EQ(video::desktop_film_frames(t.films, body(47, 2, {})).error(), stopped);
  EXPECT_EQ(*video::desktop_film_job(t.films, 47), std::nullopt);
}

// A message that is empty or only spaces is replaced by a general one. Any other keeps its text
// exactly, including the spaces around it.
TEST(FilmSession, ThePagesFailureTextIsSentAsItCame) {
  struct Case {
    std::string message;
    std::string sent;
  };
  const Case cases[] = {
      {"   ", "The visual could not be filmed."},
      {"", "The visual could not be filmed."},
      {"  no encoder  ", "  no encoder  "},
  };
  for (const Case& c : cases) {
    Table t;
    auto picture = t.picture();
    ASSERT_TRUE(picture.start(plan()));
    ASSERT_TRUE(video::desktop_film_failed(t.films, 47, 1, c.message));
    const auto failed = picture.next();
    ASSERT_TRUE(std::holds_alternative<film::Failed>(failed)) << c.message;
    EXPECT_EQ(std::get<film::Failed>(failed).message, c.sent);
  }
  // With no film running a failure report is refused as stopped. An old version gets the version
  // error even so, which shows that it is checked before the token.
  Table t;
  EXPECT_EQ(video::desktop_film_failed(t.films, 47, 1, "x").error(), stopped);
  EXPECT_EQ(video::desktop_film_failed(t.films, 46, 1, "x").error(), "Unsupported VORN desktop bridge version");
}

// `next` on a thread of its own; the test steps the clock.
std::future<film::FilmBatch> waiting(video::PagePicture& picture) {
  // The thread holds a reference, so the picture must be neither moved nor destroyed until the
  // future is ready.
  return std::async(std::launch::async, [&picture] { return picture.next(); });
}

TEST(FilmSession, ASilentPageFailsOnlyAfterSixtySeconds) {
  Table t;
  auto picture = t.picture();
  ASSERT_TRUE(picture.start(plan()));
  auto next = waiting(picture);
  // The clock counts in nanoseconds, so this is exactly 60 seconds. The limit must be passed, not
  // just reached, and the wait goes on.
  t.clock->advance(60'000'000'000);
  // Several of its 100 ms looks at exactly 60 s.
  EXPECT_EQ(next.wait_for(400ms), std::future_status::timeout);
  // One millisecond more makes 60.001 seconds, and the next look at the clock gives up.
  t.clock->advance(1'000'000);
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  const auto failed = next.get();
  ASSERT_TRUE(std::holds_alternative<film::Failed>(failed));
  EXPECT_EQ(std::get<film::Failed>(failed).message,
            "The visual stopped answering while the film was made. Keep VORN open and try exporting again.");
}

// The three waits add up to 177 seconds, well over the limit. That works only because each batch
// that arrives starts the count of silence again.
TEST(FilmSession, ABatchEveryFiftyNineSecondsNeverTimesOut) {
  Table t;
  auto picture = t.picture();
  ASSERT_TRUE(picture.start(plan()));
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto next = waiting(picture);
    t.clock->advance(59'000'000'000);
    EXPECT_EQ(next.wait_for(300ms), std::future_status::timeout) << i;
    ASSERT_TRUE(video::desktop_film_frames(t.films, body(47, 1, {{i, 1, "f"}})));
    ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<film::Frames>(next.get())) << i;
  }
}

// The stepped clock never moves here, so only the stop flag can end the wait. The wait must
// therefore look at the flag in real time, not just when the clock advances.
TEST(FilmSession, ACancelEndsTheWaitWithNoFrameSent) {
  Table t;
  auto picture = t.picture();
  ASSERT_TRUE(picture.start(plan()));
  auto next = waiting(picture);
  EXPECT_EQ(next.wait_for(250ms), std::future_status::timeout);
  t.stop->store(true);
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  const auto stopped_batch = next.get();
  ASSERT_TRUE(std::holds_alternative<film::Failed>(stopped_batch));
  // The picture reports its own wording. In the live cancel test the exporting caller gets the
  // "Nothing was saved" text instead.
  EXPECT_EQ(std::get<film::Failed>(stopped_batch).message, "The export was stopped.");
}

// Posts, job polls and failures under a foreign token run against a writer that takes up to five
// batches and then destroys its picture. Twenty rounds give the threads different chances to meet.
TEST(FilmSession, PageCommandsRaceTheWriterAndThePicturesDrop) {
  for (int round = 0; round < 20; ++round) {
    Table t;
    // Held by pointer so that the writer thread can choose the moment of destruction.
    auto picture = std::make_unique<video::PagePicture>(t.picture());
    ASSERT_TRUE(picture->start(plan()));
    const std::uint32_t token = t.films.take_job()->token;
    std::atomic<bool> dropped{false};
    std::thread writer([&] {
      // The writer takes batches until the page is done, then drops its
      // picture while the page may still be posting.
      for (int taken = 0; taken < 5; ++taken) {
        if (!std::holds_alternative<film::Frames>(picture->next())) break;
      }
      // The picture is gone before `dropped` is raised, so once the page loop ends the token must
      // be dead, and the `done` after the join is refused.
      picture.reset();
      dropped.store(true);
    });
    std::uint32_t i = 0;
    // Results are ignored because a post may land before or after the drop. The failure uses the
    // next token up, which no film here has, so it must not end the running one.
    while (!dropped.load()) {
      (void)video::desktop_film_frames(t.films, body(47, token, {{i++, 1, "f"}}));
      (void)video::desktop_film_job(t.films, 47);
      (void)video::desktop_film_failed(t.films, 47, token + 1, "other");
    }
    writer.join();
    EXPECT_EQ(video::desktop_film_done(t.films, 47, token, {}).error(), stopped);
  }
}

// An .mp4 ending is kept in whatever case it was typed. Another extension is not swapped but added
// to, so clip.mov becomes clip.mov.mp4.
TEST(FilmDestination, TheMp4ExtensionIsKeptOrAppendedAndAnAppendedNameIsNeverReplaced) {
  vorn_test::TempFolder folder;
  const std::pair<const char*, const char*> cases[] = {
      {"clip.MP4", "clip.MP4"}, {"clip", "clip.mp4"}, {"clip.mov", "clip.mov.mp4"}};
  for (const auto& [chosen, used] : cases) {
    const auto path = vorn_desktop::exports::destination(folder / chosen, ExportKind::Video);
    ASSERT_TRUE(path) << chosen;
    EXPECT_EQ(*path, folder / used);
  }
  vorn_test::write_file(folder / "clip.mp4", "mine\n");
  // The dialog was answered with "clip", so nobody agreed to replace clip.mp4. The appended name
  // is refused when a file has it, and the error tells the user how to choose it on purpose.
  const auto refused = vorn_desktop::exports::destination(folder / "clip", ExportKind::Video);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "clip.mp4 is already there. Choose it in the dialog to replace it.");
}

// The live session with a song in it, exporting through the dispatcher as
// the page does.
struct Live {
  vorn_desktop_test::Session s;
  vorn_test::TempFolder out;
  Live() { EXPECT_TRUE(vorn_desktop_test::load_song(s, vorn_test::songs::saved(vorn_test::songs::synth_track(), 120))); }

  // Sends the export request and returns the pending call at once, because the export cannot
  // finish before the test has played the page's part. Keys in `extra` replace the defaults or add
  // to them.
  std::shared_ptr<vorn_test::FakeShell::Call> start(json::Value extra = json::Value::object()) {
    json::Value request{{"kind", "video"}, {"name", "Song"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) request[it.key()] = it.value();
    return s.shell.invoke("main", "desktop_export", {{"version", 47}, {"request", std::move(request)}});
  }
  // Polls for the job as the page does.
  json::Value job() {
    // A job is handed out only once, so the answer is kept from inside the poll; asking again
    // would give null. After 30 seconds without one the failure is recorded and a null value
    // returned.
    json::Value found;
    EXPECT_TRUE(vorn_desktop_test::eventually(
        [&] {
          auto answer = s.call("desktop_film_job", {{"version", 47}});
          if (!answer || answer->is_null()) return false;
          found = std::move(*answer);
          return true;
        },
        30s));
    return found;
  }
  // Sends the batch as the raw body beside empty JSON arguments. No answer within 10 seconds is
  // turned into an error, so callers have a single result to check.
  vorn_platform::shell::Answer post(std::string raw) {
    auto pending = s.shell.invoke("main", "desktop_film_frames", json::Value::object(), std::move(raw));
    auto answer = pending->wait(10s);
    if (!answer) return std::unexpected(std::string("no answer"));
    return *answer;
  }
};

// Counting frames makes ffprobe decode the stream, so `nb_read_frames` is what the file really
// holds and not what its header says.
std::string ffprobe(const fs::path& file, const char* streams, const char* entries) {
  return vorn_test::output_of(std::string("ffprobe -v error -count_frames -select_streams ") + streams +
                              " -show_entries stream=" + entries + " -of csv=p=0 " + vorn_test::quoted(file));
}

// Plays a whole export from the page's side: answer the save dialog, start, take the job, post its
// frames, finish with the decoder setup, then check the receipt and the MP4. The rate is the one
// requested for the sound, and the string is what ffprobe should print for it.
void film_end_to_end(std::uint32_t rate, const char* sample_rate) {
  Live live;
  // The name has no extension, so the file is expected at clip.mp4.
  live.s.shell.answer_save(live.out / "clip");
  auto exporting = live.start({{"film", {{"height", 720u}, {"fps", 30u}}}, {"rate", rate}});
  const json::Value job = live.job();
  ASSERT_TRUE(json::is_object(job));
  const auto token = job["token"].get<std::uint32_t>();
  const auto frames = job["frames"].get<std::uint32_t>();
  EXPECT_EQ(job["width"], 1280);
  EXPECT_EQ(job["height"], 720);
  EXPECT_EQ(job["fps"], 30);
  EXPECT_EQ(job["bitRate"], 6'000'000);
  ASSERT_GT(frames, 0u);
  // The fixture runs a second longer than the film so that there are enough pictures: 120 frames
  // ask for 5 seconds, about 150 pictures at 30 a second.
  const auto fixture = vorn_test::h264_frames(live.out / "fixture", "1280x720", 30, frames / 30.0 + 1.0, 30);
  ASSERT_GE(fixture.pictures.size(), frames) << "the fixture needs ffmpeg with libx264";
  // In batches of 16, as a page posts them while it encodes.
  for (std::uint32_t at = 0; at < frames; at += 16) {
    std::vector<Record> batch;
    // The lower bound of the two keeps the last batch short: 40 frames go out as 16, 16 and 8.
    for (std::uint32_t i = at; i < std::min(frames, at + 16); ++i) {
      const auto& p = fixture.pictures[i];
      batch.push_back({i, static_cast<std::uint8_t>(p.key ? 1 : 0), std::string(p.bytes.begin(), p.bytes.end())});
    }
    const auto posted = live.post(body(47, token, batch));
    ASSERT_TRUE(posted) << posted.error();
  }
  // The decoder setup goes through JSON as an array of byte values, unlike the frames, which
  // travel raw.
  json::Value avcc = json::Value::array();
  for (std::uint8_t b : fixture.avcc) avcc.push_back(b);
  ASSERT_TRUE(live.s.call("desktop_film_done", {{"version", 47}, {"token", token}, {"avcc", avcc}}));
  // The export answers only after the page is done and the file is written. The outer value tells
  // whether an answer came in time, the inner one whether the export succeeded.
  const auto receipt = exporting->wait(60s);
  ASSERT_TRUE(receipt && *receipt) << (receipt ? receipt->error() : "no answer");
  const fs::path file = live.out / "clip.mp4";
  EXPECT_EQ((**receipt)["kind"], "video");
  EXPECT_EQ((**receipt)["path"], file.string());
  // The film must hold exactly the number of frames the job asked for, with none lost where two
  // batches meet.
  EXPECT_EQ(ffprobe(file, "v:0", "codec_name,width,height,r_frame_rate,nb_read_frames"),
            "h264,1280,720,30/1," + std::to_string(frames) + "\n");
  EXPECT_EQ(ffprobe(file, "a:0", "codec_name,sample_rate"), std::string("aac,") + sample_rate + "\n");
  EXPECT_EQ(live.s.songs->exports().last(), file);
  // The film's drop ended its session.
  EXPECT_TRUE(live.s.call("desktop_film_job", {{"version", 47}})->is_null());
  EXPECT_EQ(live.post(body(47, token, {})).error(), stopped);
}

TEST(FilmExport, PostedFramesMakeAnMp4AtTheDestination) { film_end_to_end(48000, "48000"); }

TEST(FilmExport, AFilmAt44100KeepsItsSoundAt44100) { film_end_to_end(44100, "44100"); }

// No frame is ever posted, so the cancel has to reach the export while it waits for the page. The
// request names no film options, which is why the job comes at 1080p, 30 frames and 12,000,000
// bits a second.
TEST(FilmExport, ACancelWhileThePageIsSilentSavesNothing) {
  Live live;
  live.s.shell.answer_save(live.out / "clip.mp4");
  auto exporting = live.start();
  const json::Value job = live.job();
  EXPECT_EQ(job["width"], 1920);
  EXPECT_EQ(job["bitRate"], 12'000'000);
  ASSERT_TRUE(live.s.call("desktop_export_cancel", {{"version", 47}}));
  const auto answer = exporting->wait(30s);
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error(), stopped);
  EXPECT_FALSE(fs::exists(live.out / "clip.mp4"));
}

// A bad film size must be refused before the save dialog opens, so the user is never asked for a
// name in vain.
TEST(FilmExport, RefusalsBeforeTheDialog) {
  Live live;
  // Reading the current song's id proves that a song is open, so the refusals below are about the
  // film options and not a missing song.
  const auto id = live.s.songs->with_current([](std::string_view id) -> vorn_base::Result<json::Value> {
    return json::Value(std::string(id));
  });
  ASSERT_TRUE(id);
  struct Case {
    json::Value extra;
    std::string error;
  };
  const std::vector<Case> cases{
      {{{"film", {{"height", 900u}, {"fps", 30u}}}}, "Choose 1080p or 720p, at 30 or 60 frames a second."},
      {{{"film", {{"height", 720u}, {"fps", 25u}}}}, "Choose 1080p or 720p, at 30 or 60 frames a second."},
  };
  for (const Case& c : cases) {
    const auto answer = live.start(c.extra)->wait(30s);
    ASSERT_TRUE(answer && !*answer);
    EXPECT_EQ(answer->error(), c.error);
  }
  // An empty list shows that neither request got as far as the save panel.
  EXPECT_TRUE(live.s.shell.shown_panels().empty());
  // Raw bytes only, through the dispatcher too.
  const auto as_json = live.s.call("desktop_film_frames", {{"version", 47}});
  ASSERT_FALSE(as_json);
  EXPECT_EQ(as_json.error(), "The film's frames come as bytes.");
  // The bytes are well formed, but no film is running, so even the token a first film would get is
  // refused.
  EXPECT_EQ(live.post(body(47, 1, {})).error(), stopped);
}

}  // namespace film_test
