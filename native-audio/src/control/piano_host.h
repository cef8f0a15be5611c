// The recorded piano's samples: four worker threads decode the bank's FLAC
// files, the sample cache decides what stays installed in the renderer's
// piano sample store, and the host's service pass (`Host::collect_piano`,
// piano_host.cpp) moves finished samples into the renderer, starts the
// voices that wait for them and runs preparations (a set of keys made
// resident before a loop plays or a bounce renders).
//
// Threads: everything here belongs to the control thread except the
// workers. Each worker shares only its two one-slot channels, its end marks
// and the `closed` flag with it. The control thread never waits on a
// worker: jobs and stops are sent without blocking and results are taken
// without blocking; only a worker waits, for a job or for room to deliver.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "audio-assets/src/cache.h"
#include "audio-assets/src/pending.h"
#include "base/src/result.h"
#include "dsp/blocks/src/sample.h"
#include "platform/src/channel.h"

namespace vorn_native_audio::control::piano_host {

using vorn_audio_assets::cache::Key;
using vorn_audio_assets::cache::SampleToken;

inline constexpr std::size_t worker_count = 4;
// A result this long after its job, or a job this long without one, fails.
inline constexpr double load_timeout_seconds = 30.0;
// 16 MiB and one byte: enough to tell an oversized file from a full one.
inline constexpr std::size_t read_limit = 16'777'217;

inline constexpr std::string_view no_bank = "Piano sample unavailable: no external sample bank was configured.";
inline constexpr std::string_view busy = "Piano loader is busy.";
inline constexpr std::string_view closing_text = "Piano loader is closing.";
inline constexpr std::string_view loader_closed = "Piano loader closed.";
inline constexpr std::string_view worker_closed = "Piano worker closed.";
inline constexpr std::string_view stale_job = "Piano worker returned a stale job.";
inline constexpr std::string_view timed_out = "Piano sample loading timed out.";
inline constexpr std::string_view panicked = "Piano worker panicked.";
inline constexpr std::string_view queue_unavailable = "Piano worker queue unavailable.";
inline constexpr std::string_view eviction_full = "Piano eviction queue full.";
inline constexpr std::string_view publication_failed = "Piano publication failed after queue preflight.";
inline constexpr std::string_view retirement_full = "Piano retirement queue full.";
inline constexpr std::string_view already_published = "Piano reservation was already published.";
inline constexpr std::string_view invalid_keys = "Invalid Piano preparation keys.";
inline constexpr std::string_view over_limit = "This preparation exceeds the Piano sample cache limit.";
inline constexpr std::string_view identity_exhausted = "Piano preparation identity exhausted.";
inline constexpr std::string_view not_current = "This Piano preparation was cancelled or superseded.";
inline constexpr std::string_view missing_pitch = "Missing sampled voice pitch state.";

using Decoded = vorn_base::Result<vorn_dsp::sample::Pcm>;
// Turns a key into its audio at the host's rate; runs on a worker thread.
using Decoder = std::function<Decoded(Key)>;

// The bank's file of `key`, read and decoded at `rate`; every failure is
// the sentence the host reports.
Decoded decode_key(const std::optional<std::filesystem::path>& bank, double rate, Key key);

// `VORN_PIANO_ASSETS` when set and not empty.
std::optional<std::filesystem::path> bank_from_environment();

struct Job {
  SampleToken token;
  Key key;
};

struct ResultRow {
  SampleToken token;
  Key key;
  Decoded result;
};

// What a worker and the control thread share.
struct Link {
  // An empty message asks the worker to stop.
  vorn_platform::Channel<std::optional<Job>> jobs{1};
  vorn_platform::Channel<ResultRow> results{1};
  std::atomic<bool> ended{false};
  std::atomic<bool> faulted{false};
};

struct Worker {
  enum class State : std::uint8_t {
    Idle,
    Busy,     // a job was sent, no result yet
    Waiting,  // a result waits for room in the renderer's queue
    Late,     // its job failed for taking too long; the late result is dropped
  };
  std::shared_ptr<Link> link;
  std::thread thread;
  bool joined = false;
  State state = State::Idle;
  std::optional<ResultRow> result;
  double sent_at = 0.0;  // host seconds
  SampleToken token;
  Key key;
};

struct Entry {
  Key key;
  std::optional<SampleToken> held;
};

struct Preparation {
  std::vector<Entry> entries;  // one per distinct key, in request order
  std::optional<std::string> error;
};

class PianoHost {
 public:
  // The bank from the environment, decoded by `decode_key`.
  explicit PianoHost(std::uint32_t sample_rate);
  // Tests give their own bank and decoder.
  PianoHost(std::uint32_t sample_rate, std::optional<std::filesystem::path> assets, Decoder decoder);
  PianoHost(const PianoHost&) = delete;
  PianoHost& operator=(const PianoHost&) = delete;
  // Sets `closed`, stops and joins the workers that have ended; one still
  // decoding ends by itself once it finds its channels closed.
  ~PianoHost();

  // Starts the four workers when there are none.
  vorn_base::Result<> spawn();
  vorn_base::Result<> pin_preparation();
  vorn_base::Result<> cancel_preparation();
  bool drained() const;

  // Loads dispatched and not yet answered or handled, late ones included.
  std::size_t in_flight() const noexcept;
  // Stop messages to every worker, then joins the ended ones: a fault is "Piano worker panicked.".
  vorn_base::Result<> close_workers();

  std::optional<std::filesystem::path> assets;
  vorn_audio_assets::cache::Cache cache;
  std::vector<Worker> workers;
  std::vector<Key> preparation_only;
  std::optional<std::string> last_error;
  std::optional<Preparation> preparation;
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  vorn_audio_assets::pending::PendingVoices pending;
  std::uint64_t published = 0;
  std::uint64_t returned = 0;
  std::uint64_t abandoned = 0;
  std::uint64_t preparation_id = 0;
  std::uint64_t next_preparation = 0;
  std::uint32_t sample_rate = 0;
  bool closing = false;
  bool warmed = false;

 private:
  Decoder decoder_;
};

// The 52 warm-up keys: notes 48 to 84 in steps of 3, layers 3, 7, 11, 15 each.
std::vector<Key> warm_keys();

}  // namespace vorn_native_audio::control::piano_host
