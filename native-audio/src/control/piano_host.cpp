/*
 * Loads recorded piano samples on worker threads and keeps the renderer's set in step with a
 * cache. Voices, the warm-up and preparations ask the cache for keys; `piano_pass` gives those
 * keys to workers, collects the decoded audio, sends it to the renderer and attaches it to waiting
 * voices. Workers share only their `Link` and the `closed` flag with the control side, which owns
 * all other state. Passes do not wait for a decode, so progress needs repeated `collect_piano`
 * calls. Closing works the same way: `close_piano` starts it and later passes finish it until
 * `drained` is true.
 */
#include "native-audio/src/control/piano_host.h"

#include "native-audio/src/control/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "audio-assets/src/flac.h"
#include "audio-render/src/renderer/instruments.h"
#include "base/src/thread_name.h"
#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

namespace ar = vorn_audio_render;
namespace cache = vorn_audio_assets::cache;
namespace json = vorn_base::json;
using piano_host::Key;
using piano_host::PianoHost;
using piano_host::SampleToken;
using piano_host::Worker;

namespace piano_host {

namespace {

std::string text(std::string_view sentence) { return std::string(sentence); }
std::unexpected<std::string> refuse(std::string_view sentence) { return std::unexpected(text(sentence)); }
std::unexpected<std::string> refuse(cache::Error e) { return std::unexpected(cache::message(e)); }

// Reads at most `read_limit` bytes; the open and the read fail apart, as
// the user is told which of the two went wrong.
vorn_base::Result<std::vector<std::uint8_t>> read_sample(const std::filesystem::path& path) {
  // Non-blocking, so a FIFO placed in the bank cannot hold a worker.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return std::unexpected("Piano sample unavailable: " + path.string() + ": " + std::strerror(errno));
  // Closes the descriptor on each return below, failed reads included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info{};
  if (::fstat(fd, &info) != 0) return std::unexpected("Piano sample read failed: " + std::string(std::strerror(errno)));
  // The non-blocking open lets a FIFO or a directory get this far; only regular files are read.
  if (!S_ISREG(info.st_mode))
    return std::unexpected("Piano sample unavailable: " + path.string() + ": " + std::strerror(EINVAL));
  // One byte more than the reported size lets the end be seen without growing the buffer. A
  // 1000-byte file gets 1001 bytes: the first read can fill 1000, and the next asks for one byte
  // and gets 0.
  std::vector<std::uint8_t> bytes(std::min<std::size_t>(read_limit, static_cast<std::size_t>(info.st_size) + 1));
  std::size_t have = 0;
  while (have < read_limit) {
    // Needed when the file has grown since `fstat`. A full buffer of 1001 bytes becomes 6098, and
    // `read_limit` caps the growth.
    if (have == bytes.size()) bytes.resize(std::min(read_limit, bytes.size() * 2 + 4096));
    const ssize_t got = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("Piano sample read failed: " + std::string(std::strerror(errno)));
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  bytes.resize(have);
  return bytes;
}

// Both shared pointers and the decoder are taken by value, so a detached worker can finish after
// its `PianoHost` is gone.
void run_worker(std::size_t number, std::shared_ptr<Link> link, std::shared_ptr<std::atomic<bool>> closed,
                Decoder decoder) {
  vorn_base::set_current_thread_name("VORN sample " + std::to_string(number));
  try {
    while (true) {
      std::optional<std::optional<Job>> message = link->jobs.receive();
      // The outer optional is empty when the channel has closed, the inner one when
      // `close_workers` sent its stop message. Either ends the loop.
      if (!message || !*message) break;
      const Job job = **message;
      // Once the loader is closed, a job still gets an answer, but a refusal instead of a decode,
      // so the queue empties quickly.
      ResultRow row{job.token, job.key,
                    closed->load(std::memory_order_acquire) ? Decoded(refuse(loader_closed)) : decoder(job.key)};
      if (!link->results.send_waiting(std::move(row))) break;
    }
  } catch (...) {
    // Stored before `ended`, because `close_workers` looks at `faulted` only after it has seen
    // `ended`.
    link->faulted.store(true, std::memory_order_release);
  }
  // Whatever still waits in the result slot stays readable.
  link->jobs.close();
  link->results.close();
  // Must stay the last step: the host takes it to mean that a join will return promptly.
  link->ended.store(true, std::memory_order_release);
}

}  // namespace

// Runs on a worker. Each failure, from a missing bank to a bad decode, travels back as text in the
// result row and is handled by `piano_pass`.
Decoded decode_key(const std::optional<std::filesystem::path>& bank, double rate, Key key) {
  if (!bank) return refuse(no_bank);
  const std::optional<std::string> name = cache::file_name(key);
  if (!name) return refuse(cache::Error::Invalid);
  auto bytes = read_sample(*bank / *name);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto pcm = vorn_audio_assets::decode_flac(*bytes, rate);
  if (!pcm) return std::unexpected(vorn_audio_assets::message(pcm.error()));
  return std::move(*pcm);
}

std::optional<std::filesystem::path> bank_from_environment() {
  const char* value = std::getenv("VORN_PIANO_ASSETS");
  // Unset and empty mean the same: no bank, so each decode is refused with `no_bank`.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

std::vector<Key> warm_keys() {
  std::vector<Key> out;
  // Every third note from 48 to 84 gives 13 notes, and four layers of each make 52 keys.
  for (int note = 48; note <= 84; note += 3)
    for (const std::uint8_t layer : {std::uint8_t{3}, std::uint8_t{7}, std::uint8_t{11}, std::uint8_t{15}}) out.push_back(Key{static_cast<std::uint8_t>(note), layer});
  return out;
}

PianoHost::PianoHost(std::uint32_t rate) : PianoHost(rate, bank_from_environment(), {}) {}

PianoHost::PianoHost(std::uint32_t rate, std::optional<std::filesystem::path> bank, Decoder decoder)
    : assets(std::move(bank)), sample_rate(rate), decoder_(std::move(decoder)) {
  if (!decoder_) {
    // Captures copies of the folder and the rate, not `this`, because a detached worker may call
    // it after the object is destroyed.
    decoder_ = [folder = assets, r = static_cast<double>(rate)](Key key) { return decode_key(folder, r, key); };
  }
}

// Does not wait for a running decode. All channels are closed first; then ended workers are joined
// and the others detached, since destroying a joinable `std::thread` would terminate the process.
PianoHost::~PianoHost() {
  closed->store(true, std::memory_order_release);
  for (Worker& worker : workers) {
    worker.link->jobs.close();
    worker.link->results.close();
  }
  for (Worker& worker : workers) {
    if (worker.joined || !worker.thread.joinable()) continue;
    // A worker still decoding finds its channels closed when it is done.
    if (worker.link->ended.load(std::memory_order_acquire)) worker.thread.join();
    else worker.thread.detach();
  }
}

vorn_base::Result<> PianoHost::spawn() {
  // Threads start with the first dispatch, so a host that never loads a sample has none.
  if (!workers.empty()) return {};
  for (std::size_t n = 0; n < worker_count; ++n) {
    Worker worker;
    worker.link = std::make_shared<Link>();
    try {
      worker.thread = std::thread(run_worker, n, worker.link, closed, decoder_);
    } catch (const std::system_error& e) {
      return std::unexpected(std::string(e.what()));
    }
    workers.push_back(std::move(worker));
  }
  return {};
}

// Takes one cache hold for each prepared key that has arrived. Entries already held are skipped,
// so it can run after every commit without holding a sample twice. A failed preparation takes no
// further holds.
vorn_base::Result<> PianoHost::pin_preparation() {
  if (!preparation || preparation->error) return {};
  for (Entry& entry : preparation->entries) {
    if (entry.held) continue;
    const auto token = cache.peek(entry.key);
    if (!token) continue;
    if (auto held = cache.hold(*token); !held) return refuse(held.error());
    entry.held = token;
  }
  return {};
}

vorn_base::Result<> PianoHost::cancel_preparation() {
  if (!preparation) return {};
  // Moved out before the releases, so the preparation is gone even if one of them fails and no
  // hold can be released a second time.
  const Preparation old = std::move(*preparation);
  preparation.reset();
  for (const Entry& entry : old.entries) {
    if (!entry.held) continue;
    if (auto released = cache.release(*entry.held); !released) return refuse(released.error());
  }
  return {};
}

std::size_t PianoHost::in_flight() const noexcept {
  // Counts late workers and undelivered results too, not only running decodes, so all of them use
  // up the dispatch limit.
  return static_cast<std::size_t>(
      std::count_if(workers.begin(), workers.end(), [](const Worker& w) { return w.state != Worker::State::Idle; }));
}

// Asks every worker to stop, then joins only those that have already ended. Others are left for
// the next pass, so the control thread is not held up by a decode.
vorn_base::Result<> PianoHost::close_workers() {
  for (Worker& worker : workers) {
    if (worker.joined) continue;
    std::optional<Job> stop;
    // A full or closed slot: closing the channel ends the worker all the same.
    if (!worker.link->jobs.try_send(stop)) worker.link->jobs.close();
  }
  for (Worker& worker : workers) {
    if (worker.joined || !worker.link->ended.load(std::memory_order_acquire)) continue;
    worker.thread.join();
    worker.joined = true;
    // Checked after `joined` is set, so a worker's fault is reported once and the next call goes
    // on with the rest.
    if (worker.link->faulted.load(std::memory_order_acquire)) return refuse(panicked);
  }
  return {};
}

bool PianoHost::drained() const {
  if (!closing) return false;
  const cache::CacheSnapshot s = cache.snapshot();
  // Samples the renderer still has, loads still out and keys still asked for each keep the loader
  // open; an abandoned sample does too.
  if (s.resources != 0 || s.loads_in_progress != 0 || s.requested_keys != 0) return false;
  if (!pending.entries().empty() || abandoned != 0) return false;
  return std::all_of(workers.begin(), workers.end(), [](const Worker& w) { return w.joined; });
}

}  // namespace piano_host

namespace {

std::unexpected<std::string> refuse(std::string_view sentence) { return std::unexpected(std::string(sentence)); }
std::unexpected<std::string> refuse(cache::Error e) { return std::unexpected(cache::message(e)); }

bool erase_key(std::vector<Key>& keys, Key key) {
  const auto found = std::find(keys.begin(), keys.end(), key);
  if (found == keys.end()) return false;
  keys.erase(found);
  return true;
}

bool holds_token(const cache::Cache& c, SampleToken token) {
  return std::any_of(c.resources().begin(), c.resources().end(),
                     [&](const cache::Resource& r) { return r.token == token; });
}

}  // namespace

Result<> Host::warm_piano() {
  if (!piano_) return refuse(piano_host::busy);
  PianoHost& piano = *piano_;
  if (piano.closing || piano.warmed) return collect_piano();
  for (const Key key : piano_host::warm_keys()) {
    // The warm-up now wants this key as well, so a failure to load it should reach `last_error`.
    erase_key(piano.preparation_only, key);
    if (auto requested = piano.cache.request(key); !requested) return refuse(requested.error());
  }
  // Set only after every request was accepted; if one is refused, the next call goes through the
  // keys again.
  piano.warmed = true;
  return collect_piano();
}

Result<> Host::request_piano(std::uint32_t voice, const vorn_dsp::VoiceParams& note, std::uint32_t instrument) {
  const auto tables = ar::instruments();
  if (!tables) return std::unexpected(tables.error());
  const auto plan = ar::sample_plan(tables->get(), instrument, note, static_cast<double>(sample_rate_));
  if (!plan) return std::unexpected(std::string(vorn_dsp::message(plan.error())));
  // One bit per layer: two layers give 3, a single layer gives 1. A voice the session already
  // knows uses its own mask instead.
  std::uint32_t mask = plan->layer_count >= 2 ? 3u : 1u;
  if (const auto view = session_->get(voice)) mask = (*view)->source_mask;
  return request_piano_plan(voice, *plan, mask);
}

Result<> Host::request_piano_plan(std::uint32_t voice, const vorn_dsp::piano::SampledProfile& plan,
                                  std::uint32_t mask) {
  ++piano_plan_requests_;
  if (!piano_) return refuse(piano_host::busy);
  PianoHost& piano = *piano_;
  vorn_audio_assets::pending::Sources sources;
  sources.root = plan.root;
  // At most two layers are requested, however many the plan lists.
  sources.count = static_cast<std::uint8_t>(std::min<std::size_t>(plan.layer_count, 2));
  for (std::size_t i = 0; i < sources.count; ++i) {
    sources.layers[i] = plan.layers[i].layer;
    erase_key(piano.preparation_only, Key{plan.root, plan.layers[i].layer});
  }
  if (auto requested = piano.pending.request(piano.cache, voice, sources, mask); !requested)
    return refuse(requested.error());
  return collect_piano();
}

Result<std::uint64_t> Host::prepare_piano_samples(std::span<const Key> keys) {
  if (stopped()) return refuse(session_closed);
  if (keys.size() > cache::key_count ||
      std::any_of(keys.begin(), keys.end(), [](Key k) { return !cache::is_piano_key(k); }))
    return refuse(piano_host::invalid_keys);
  std::vector<Key> distinct;
  for (const Key key : keys)
    if (std::find(distinct.begin(), distinct.end(), key) == distinct.end()) distinct.push_back(key);
  // The limit applies to distinct keys, so a key passed twice counts once.
  if (distinct.size() > cache::Cache::max_live_count) return refuse(piano_host::over_limit);
  if (!piano_) return refuse(piano_host::busy);
  PianoHost& piano = *piano_;
  if (piano.closing) return refuse(piano_host::closing_text);
  if (piano.next_preparation == std::numeric_limits<std::uint64_t>::max())
    return refuse(piano_host::identity_exhausted);
  // Every check of the arguments and the loader's state comes before this, so a call refused by
  // them leaves the previous preparation running. From here on its id is no longer current.
  if (auto cancelled = piano.cancel_preparation(); !cancelled) return std::unexpected(std::move(cancelled.error()));
  const std::uint64_t id = ++piano.next_preparation;
  for (const Key key : distinct) {
    const bool listed =
        std::find(piano.preparation_only.begin(), piano.preparation_only.end(), key) != piano.preparation_only.end();
    // Listing a key that is not cached keeps its failure out of `last_error`, unless a voice is
    // waiting for it too. The preparation still reports the error itself.
    if (!listed && !piano.cache.peek(key)) piano.preparation_only.push_back(key);
    if (auto requested = piano.cache.request_urgent(key); !requested) return refuse(requested.error());
  }
  piano_host::Preparation preparation;
  for (const Key key : distinct) preparation.entries.push_back(piano_host::Entry{key, std::nullopt});
  piano.preparation = std::move(preparation);
  piano.preparation_id = id;
  // Holds the samples that are already cached; the pass below can then start loading the others.
  if (auto pinned = piano.pin_preparation(); !pinned) return std::unexpected(std::move(pinned.error()));
  if (auto collected = collect_piano(); !collected) return std::unexpected(std::move(collected.error()));
  return id;
}

Result<bool> Host::piano_preparation_ready(std::uint64_t id) const {
  if (!piano_ || !piano_->preparation || piano_->preparation_id != id) return refuse(piano_host::not_current);
  const auto& preparation = *piano_->preparation;
  if (preparation.error) return std::unexpected(*preparation.error);
  // With no keys at all this is true at once. An error was returned above, so false only ever
  // means "not yet".
  return std::all_of(preparation.entries.begin(), preparation.entries.end(),
                     [](const piano_host::Entry& e) { return e.held.has_value(); });
}

Result<bool> Host::cancel_piano_preparation(std::uint64_t id) {
  if (!piano_) return refuse(piano_host::busy);
  // An outdated id is not an error: the answer is false and the current preparation is left alone.
  if (!piano_->preparation || piano_->preparation_id != id) return false;
  if (auto cancelled = piano_->cancel_preparation(); !cancelled) return std::unexpected(std::move(cancelled.error()));
  return true;
}

Result<> Host::collect_piano() {
  if (!piano_) return refuse(piano_host::busy);
  // Out of the host for the pass: operations reached meanwhile find none.
  std::unique_ptr<PianoHost> taken = std::move(piano_);
  Result<> result = piano_pass(*taken);
  // Put back before either outcome is returned, so a failed pass does not cost the host its
  // loader.
  piano_ = std::move(taken);
  return result;
}

// One round of work that does not block: what cannot go on now stays in place for the next call.
// An error ends the round early and skips the later steps.
Result<> Host::piano_pass(PianoHost& piano) {
  // 1. Samples the renderer gave back.
  while (auto sample = port_.take_returned_piano_sample()) {
    const SampleToken token = sample->token;
    // Piano, drum and library samples come back through the same queue. The piano cache is asked
    // first, then the drums, and what neither knows is counted against the library.
    if (holds_token(piano.cache, token)) {
      if (auto back = piano.cache.returned(token); !back) return refuse(back.error());
      ++piano.returned;
    } else if (!drum_sample_returned(token)) {
      std::erase(library_.returning, token);
      if (library_.published > 0) --library_.published;
    }
  }

  // 2. Voices whose samples came.
  if (auto readied = ready_piano(piano); !readied) return readied;

  // 3. Worker results.
  for (Worker& worker : piano.workers) {
    // A worker goes from idle to busy at dispatch, to waiting when its answer is here, and back to
    // idle once that is used. Late is the side path for a job that has timed out.
    if (worker.state == Worker::State::Busy || worker.state == Worker::State::Late) {
      if (auto row = worker.link->results.try_receive()) {
        if (worker.state == Worker::State::Late) {
          // Its job already failed; the worker is free again.
          worker.state = Worker::State::Idle;
          continue;
        }
        // The answer must match the job this worker was given, or audio would be stored under the
        // wrong key.
        if (row->token != worker.token || row->key != worker.key) return refuse(piano_host::stale_job);
        worker.result = std::move(*row);
        worker.state = Worker::State::Waiting;
      } else if (worker.link->results.finished()) {
        if (worker.state == Worker::State::Late) {
          worker.state = Worker::State::Idle;
          continue;
        }
        // The channel ended without an answer, so an error row is made up and the job fails
        // through the same path as a bad decode.
        worker.result = piano_host::ResultRow{worker.token, worker.key, refuse(piano_host::worker_closed)};
        worker.state = Worker::State::Waiting;
      } else if (worker.state == Worker::State::Busy &&
                 control_seconds_ - worker.sent_at >= piano_host::load_timeout_seconds) {
        // A decode that hangs would otherwise hold its slot and its key for
        // ever; the worker gets no job until its late answer is dropped.
        worker.state = Worker::State::Late;
        if (auto failed = fail_piano_job(piano, worker.token, std::string(piano_host::timed_out)); !failed)
          return failed;
        continue;
      }
    }
    if (worker.state != Worker::State::Waiting) continue;
    // Frees the worker before failing the job. The message is taken by value because the reset
    // destroys the row it may come from.
    auto fail = [&](std::string message) {
      worker.state = Worker::State::Idle;
      worker.result.reset();
      return fail_piano_job(piano, worker.token, std::move(message));
    };
    piano_host::ResultRow& row = *worker.result;
    if (piano.closing) {
      if (auto failed = fail(std::string(piano_host::loader_closed)); !failed) return failed;
      continue;
    }
    // Measured from dispatch, so this also catches a finished result that has waited too long for
    // room in the queue.
    if (control_seconds_ - worker.sent_at >= piano_host::load_timeout_seconds) {
      if (auto failed = fail(std::string(piano_host::timed_out)); !failed) return failed;
      continue;
    }
    if (!row.result) {
      if (auto failed = fail(row.result.error()); !failed) return failed;
      continue;
    }
    const vorn_dsp::sample::Pcm& pcm = *row.result;
    // Four bytes per value: 48000 frames in two channels make 384000 bytes. The cast comes first
    // so that the whole product is computed in 64 bits.
    const std::uint64_t bytes = static_cast<std::uint64_t>(pcm.frames()) * pcm.channels() * 4u;
    const auto plan = piano.cache.plan(row.token, bytes);
    if (!plan) {
      if (auto failed = fail(cache::message(plan.error())); !failed) return failed;
      continue;
    }
    // The whole result goes in one pass or waits whole for the next.
    if (port_.commands().available() < plan->evictions.size() + 1) continue;
    // Evictions are queued ahead of the install that needs their space. Two evictions and one
    // install need three free places, which the test above has ensured.
    for (const SampleToken evicted : plan->evictions) {
      if (!port_.commands().evict_piano_sample(evicted)) return refuse(piano_host::eviction_full);
      ++commands_sent_;
      sent(acks::Sample{ar::SampleOperation::Evict, evicted});
    }
    // Copied now because `row` refers into `worker.result`, which both branches reset.
    const Key key = row.key;
    const SampleToken token = row.token;
    if (plan->install) {
      ar::PianoSample sample{std::move(*row.result), token, key};
      worker.result.reset();
      worker.state = Worker::State::Idle;
      if (!port_.commands().publish_piano_sample(std::move(sample))) return refuse(piano_host::publication_failed);
      ++commands_sent_;
      sent(acks::Sample{ar::SampleOperation::Install, token});
      ++piano.published;
      piano.last_error.reset();
      erase_key(piano.preparation_only, key);
    } else {
      // Nothing of this sample reaches the renderer: its slot is free again.
      worker.result.reset();
      worker.state = Worker::State::Idle;
      (void)port_.commands().release_piano_reservation(token);
    }
    // The cache takes over the plan only after its commands are queued, so it does not record an
    // install the renderer was never sent.
    if (auto committed = piano.cache.commit(*plan); !committed) return refuse(committed.error());
    // Done at once, so a prepared sample is held before step 4 asks the cache what to retire.
    if (auto pinned = piano.pin_preparation(); !pinned) return pinned;
    if (auto readied = ready_piano(piano); !readied) return readied;
  }

  // 4. Retirement, while the queue has room.
  for (const SampleToken token : piano.cache.retire_candidates()) {
    if (port_.commands().available() == 0) break;
    if (!port_.commands().retire_piano_sample(token)) return refuse(piano_host::retirement_full);
    ++commands_sent_;
    sent(acks::Sample{ar::SampleOperation::Retire, token});
    // Marked only after the command is queued; candidates that found no room stay unmarked and can
    // be offered again next pass.
    if (auto marked = piano.cache.mark_retiring(token); !marked) return refuse(marked.error());
  }

  // 5. Closing.
  if (piano.closing) return piano.close_workers();

  // 6. Dispatch.
  const auto may_dispatch = [&] {
    // Up to three jobs out still allow one more, so four is the ceiling, late ones included. It is
    // asked again for each worker because every dispatch changes the answer.
    return !piano.cache.closed() && piano.in_flight() <= 3 && !piano.cache.requests().empty();
  };
  if (!may_dispatch()) return {};
  if (auto spawned = piano.spawn(); !spawned) return spawned;
  for (Worker& worker : piano.workers) {
    if (!may_dispatch()) break;
    if (worker.state != Worker::State::Idle) continue;
    const Key key = piano.cache.requests().front();
    const auto token = port_.commands().reserve_piano_sample();
    // The renderer's place is reserved before any decoding starts. With none free the key has not
    // been taken from the cache's requests, and a later pass tries again.
    if (!token) break;
    std::optional<piano_host::Job> job = piano_host::Job{*token, key};
    if (!worker.link->jobs.try_send(job)) {
      (void)port_.commands().release_piano_reservation(*token);
      return refuse(piano_host::queue_unavailable);
    }
    // The token, key and time noted here are what step 3 checks the answer and the timeout
    // against.
    worker.state = Worker::State::Busy;
    worker.sent_at = control_seconds_;
    worker.token = *token;
    worker.key = key;
    if (auto begun = piano.cache.begin(key, *token); !begun) return refuse(begun.error());
  }
  return {};
}

Result<> Host::ready_piano(PianoHost& piano) {
  // The voice ids are copied out first because the loop cancels requests, which changes the
  // entries being walked.
  std::vector<std::uint32_t> waiting;
  for (const auto& [voice, request] : piano.pending.entries()) waiting.push_back(voice);
  for (const std::uint32_t voice : waiting) {
    std::optional<ar::voice::Address> address;
    std::optional<double> bend;
    {
      const auto view = session_->get(voice);
      // A voice that is gone or no longer held gets no address, and its request is dropped below.
      if (view && (*view)->held()) {
        address = ar::voice::Address{(*view)->slot, (*view)->generation};
        if (const auto* stock = std::get_if<vorn_audio_control::suite::Control>(&(*view)->control))
          bend = stock->control.bend;
      }
    }
    if (!address) {
      if (auto cancelled = piano.pending.cancel(piano.cache, voice); !cancelled) return refuse(cancelled.error());
      continue;
    }
    const auto ready = piano.pending.ready(piano.cache, voice);
    if (!ready) return refuse(ready.error());
    if (!*ready) continue;
    // With no room the request stays pending and is served by a later pass.
    if (port_.commands().available() == 0) continue;
    if (!bend) return refuse(piano_host::missing_pitch);
    // The samples travel on a bend command that repeats the bend the session already has, so
    // attaching them does not ask for a new pitch.
    const ar::voice::Command attach = ar::voice::Bend{*address, *bend, (*ready)->pins};
    if (!port_.commands().push(attach)) return refuse("Control queue full; no command was silently dropped.");
    ++commands_sent_;
    sent(attach);
    if (auto attached = session_->attach_prepared_sources(voice, (*ready)->mask); !attached)
      return std::unexpected(std::string(vorn_dsp::message(attached.error())));
    // The request has been served; removing it keeps the next pass from attaching the same samples
    // again.
    if (auto cancelled = piano.pending.cancel(piano.cache, voice); !cancelled) return refuse(cancelled.error());
  }
  return {};
}

// Undoes a dispatched job everywhere it left a mark: the cache, the reserved place, the
// preparation and the waiting voices.
Result<> Host::fail_piano_job(PianoHost& piano, SampleToken token, std::string message) {
  const auto key = piano.cache.fail(token);
  if (!key) return refuse(key.error());
  const bool preparation_only = erase_key(piano.preparation_only, *key);
  if (!port_.commands().release_piano_reservation(token)) return refuse(piano_host::already_published);
  // The first failure is kept: a later one does not replace the error the preparation already
  // reports.
  if (piano.preparation && !piano.preparation->error &&
      std::any_of(piano.preparation->entries.begin(), piano.preparation->entries.end(),
                  [&](const piano_host::Entry& e) { return e.key == *key; }))
    piano.preparation->error = message;
  const std::vector<std::uint32_t> waiting = piano.pending.for_key(*key);
  // A failure that concerns only a preparation stays with it. If a voice waits for the same key,
  // or something else asked for it, it becomes the loader's error as well.
  if (!piano.closing && (!preparation_only || !waiting.empty())) piano.last_error = message;
  for (const std::uint32_t voice : waiting) {
    if (auto cancelled = piano.pending.cancel(piano.cache, voice); !cancelled) return refuse(cancelled.error());
    // The samples will not come: the voice ends now.
    if (auto stopped = voice_command(voice, vorn_audio_control::session::VoiceRequest::stop()); !stopped)
      return stopped;
  }
  return {};
}

// Starts closing and returns without waiting. Every step runs even if an earlier one failed, and
// the first error is the one returned.
Result<> Host::close_piano() {
  if (!piano_) return refuse(piano_host::busy);
  PianoHost& piano = *piano_;
  Result<> first = piano.cancel_preparation();
  piano.closing = true;
  // Tells workers to refuse the jobs they have not yet begun; a decode already running is not
  // interrupted.
  piano.closed->store(true, std::memory_order_release);
  if (auto cancelled = piano.pending.cancel_all(piano.cache); !cancelled && first) first = refuse(cancelled.error());
  piano.cache.close();
  return first;
}

void Host::drop_piano_after_device() {
  // Closing comes first so that the single pass at the end takes the closing route and dispatches
  // nothing new.
  if (!piano_) return;
  (void)close_piano();
  // What the renderer held went with it; loads still out fail as they come.
  if (auto dropped = piano_->cache.renderer_dropped()) piano_->abandoned += *dropped;
  (void)collect_piano();
}

// A host without a loader has nothing to wait for and counts as drained.
bool Host::piano_drained() const { return !piano_ || piano_->drained(); }

json::Value Host::piano_report() {
  // Without a loader the whole report is null; with one, only the folder and the error can be
  // null.
  if (!piano_) return nullptr;
  const PianoHost& piano = *piano_;
  const PianoCounts c = piano_counts(piano);
  return json::Value{{"assetsDirectory", piano.assets ? json::Value(piano.assets->string()) : json::Value()},
                     {"queued", c.queued},
                     {"preparing", c.preparing},
                     {"cached", c.cached},
                     {"owned", c.owned},
                     {"ownedBytes", c.owned_bytes},
                     {"pending", c.pending},
                     {"workers", c.workers},
                     {"loaded", c.loaded},
                     {"returned", c.returned},
                     {"forced", c.forced},
                     {"credits", port_.commands().piano_sample_credits()},
                     {"error", c.error ? json::Value(*c.error) : json::Value()}};
}

}  // namespace vorn_native_audio::control
