// The controller of one persisted record: the preferences (settings.json)
// or the current loop (current-loop.json). It watches the audio host for
// changes, saves 0.4 s after the last of them by capturing an immutable
// snapshot and handing the file work to its writer thread, restores what was
// stored at start, drains its work at close, and reports the storage status
// the page shows.
//
// Threads: the session thread owns the records and calls everything here;
// nothing blocks (replies are read and work is offered without waiting).
// Each record's writer thread shares only the two channels with it. A tick
// with nothing changed compares one fingerprint and allocates nothing.
//
// The host is any type with the calls `RecordHost` names; the audio host
// answers them, and tests script one.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/src/invariant.h"
#include "base/src/json.h"
#include "base/src/result.h"
#include "core/src/loop_persistence/loop_persistence.h"
#include "core/src/looper/document.h"
#include "core/src/looper/records.h"
#include "core/src/music_settings/music_settings.h"
#include "core/src/song_mix/song_mix.h"
#include "native-window/src/persistence/files.h"
#include "native-window/src/persistence/preferences.h"
#include "native-window/src/persistence/record.h"
#include "native-window/src/persistence/worker.h"
#include "native-window/src/songs/files.h"
#include "native-window/src/view/lifecycle.h"

namespace vorn_native_window::persistence {

using vorn_core::looper::Document;

// The calls persistence makes on the audio host.
template <class H>
concept RecordHost = requires(H& host, const H& view, MusicSettings settings, Document document, double bpm,
                              const Value& scene) {
  { view.interactive() } -> std::convertible_to<bool>;
  { view.settings_revision() } -> std::convertible_to<std::uint64_t>;
  { view.scene_revision() } -> std::convertible_to<std::uint64_t>;
  { view.song_mix_revision() } -> std::convertible_to<std::uint64_t>;
  { view.loop_revision() } -> std::convertible_to<std::uint64_t>;
  { view.loop_tempo() } -> std::convertible_to<double>;
  { view.loop_document() } -> std::convertible_to<std::shared_ptr<const Document>>;
  { view.music_settings() } -> std::convertible_to<MusicSettings>;
  { view.song_mix() } -> std::convertible_to<vorn_core::song_mix::SongMix>;
  { view.looper_mode() } -> std::convertible_to<vorn_core::looper::Mode>;
  { view.looper_phase() } -> std::convertible_to<vorn_core::looper::Phase>;
  { view.settings_restorable() } -> std::convertible_to<bool>;
  { host.restore_music_settings(std::move(settings)) } -> std::same_as<Result<void>>;
  { host.set_song_scene(scene) } -> std::same_as<Result<void>>;
  // The looper's load command; true when its response reports success.
  { host.load_loop(std::move(document)) } -> std::same_as<Result<bool>>;
  { host.set_loop_tempo(bpm) } -> std::same_as<Result<void>>;
  { host.allow_suite_adoption() };
};

inline constexpr double save_delay = 0.4;
// Names the calling thread "vorn-preference-files" or "vorn-loop-files".
void set_writer_name(bool preferences);
inline constexpr std::size_t most_in_flight = 8;

struct StorageStatus {
  std::optional<std::string> error;
  std::optional<std::string> notice;
  std::string_view label;
  bool loading = false;
  bool pending = false;
  bool needs_decision = false;
  bool can_retry = false;
};

namespace label {
inline constexpr std::string_view session_only = "Session only";
inline constexpr std::string_view autosave_on = "Autosave on";
inline constexpr std::string_view saved_locally = "Saved locally";
inline constexpr std::string_view saving = "Saving\u2026";
inline constexpr std::string_view loading_session = "Loading session\u2026";
inline constexpr std::string_view not_saved = "Not saved";
inline constexpr std::string_view loading_preferences = "Loading preferences\u2026";
inline constexpr std::string_view loading_loop = "Loading loop\u2026";
}  // namespace label

struct Latest {
  std::shared_ptr<const Document> document;
  Fingerprint fingerprint{};
  double tempo = 0;
  std::shared_ptr<const MusicSettings> settings;
  std::shared_ptr<const Value> mix;
  std::array<std::uint64_t, 2> mix_key{};

  template <RecordHost H>
  static Latest from_host(const H& host, bool preferences, const Latest* previous);
};

struct Pending {
  Fingerprint fingerprint{};
  std::uint32_t id = 0;
  bool write = true;  // false: remove the record
};

namespace restore {
struct Loading {};
struct Held {
  Stored content;
};
struct SettingAside {
  Stored content;
};
struct Done {
  bool restored = false;
};
// The host refused what was stored; the writer is moving it into
// songs/cleared, and nothing is saved over it before it is there.
struct Refused {
  std::string why;
};
}  // namespace restore
using Restore = std::variant<restore::Loading, restore::Held, restore::SettingAside, restore::Done, restore::Refused>;

class Persistence {
 public:
  template <RecordHost H>
  static Persistence start_record(std::filesystem::path directory, const H& host, bool preferences,
                                  DocumentCheck check = {});
  Persistence with_session(view::lifecycle::Lifecycle lifecycle) &&;

  Persistence(Persistence&&) noexcept = default;
  // A live record holds its writer thread; it is replaced only by dropping it.
  Persistence& operator=(Persistence&&) = delete;
  ~Persistence();

  template <RecordHost H>
  static void pump_records(std::span<Persistence> records, H* host, double now);
  template <RecordHost H>
  void update(H* host, double now);
  template <RecordHost H>
  void observe(const H& host, double now);
  template <RecordHost H>
  void restore_now(H& host, Stored content, double now);
  template <RecordHost H>
  static bool admit_suite_adoption(std::span<const Persistence> records, H& host);

  void retry(double now);
  bool close_if_ready();
  StorageStatus status() const;
  static StorageStatus combined_status(std::span<const Persistence> records);
  Value report() const;
  void write_failed(std::string text);

  // Saves at the next tick without waiting (before closing).
  void save_now(double now) {
    if (deadline_) deadline_ = now;
  }
  // The user asked to save: an armed save starts at the next tick, and
  // unsaved work whose last write failed is tried again. A held loop stays
  // held; only the user's own retry sets it aside.
  void force(double now);
  bool is_preferences() const noexcept { return is_preferences_; }
  bool set_aside() const noexcept { return set_aside_.has_value(); }
  // Still reading back what was stored, or setting aside what the host refused.
  bool loading() const noexcept {
    return std::holds_alternative<restore::Loading>(restore_) || std::holds_alternative<restore::Refused>(restore_);
  }
  const Latest& latest() const noexcept { return latest_; }
  std::optional<double> deadline() const noexcept { return deadline_; }
  std::size_t in_flight() const noexcept;

 private:
  Persistence() = default;

  enum class CloseState : std::uint8_t { open, asked, closed };

  bool closing() const noexcept { return view::lifecycle::closing(lifecycle_.phase()); }
  bool discarding() const { return closing() && lifecycle_.discarded(); }
  bool schedulable() const {
    return !discarding() && close_state_ == CloseState::open && !restoring_ &&
           !std::holds_alternative<restore::Refused>(restore_);
  }
  void become_ready(double now);
  void changed_latest(Latest next, double now);
  void send_commit();
  void tick(double now);
  bool unsaved() const;
  template <RecordHost H>
  void handle(Reply& reply, H* host, double now);
  void handle_common(Reply& reply, double now);

  std::optional<Fingerprint> saved_;
  std::optional<double> deadline_;
  std::shared_ptr<ReplyChannel> replies_;
  std::shared_ptr<WorkChannel> work_;
  vorn_core::loop_persistence::LoopPersistence tickets_;
  bool ready_ = false;
  bool changed_before_ready_ = false;
  bool restoring_ = false;
  bool load_failed_ = false;
  std::deque<Capture> captures_;
  std::deque<std::pair<Pending, std::uint32_t>> queued_;
  std::optional<std::string> read_error_;
  std::optional<std::string> write_error_;
  std::optional<std::string> notice_;
  // Why the stored record was set aside at start, for the report.
  std::optional<std::string> set_aside_;
  std::optional<Pending> preparing_;
  struct Committing {
    Pending pending;
    std::uint32_t ticket = 0;
    bool sent = false;
  };
  std::optional<Committing> committing_;
  Restore restore_;
  Latest latest_;
  view::lifecycle::Lifecycle lifecycle_ = view::lifecycle::Lifecycle::make();
  std::unique_ptr<std::thread> thread_;
  std::shared_ptr<std::atomic<bool>> fault_;
  std::uint64_t prepared_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t removed_ = 0;
  std::uint64_t failures_ = 0;
  std::uint32_t last_id_ = 0;
  bool is_preferences_ = false;
  bool changed_ = false;
  CloseState close_state_ = CloseState::open;
};

// ---- templates ----

template <RecordHost H>
Latest Latest::from_host(const H& host, bool preferences, const Latest* previous) {
  if (preferences) {
    const std::uint64_t revision = host.settings_revision();
    if (previous != nullptr && previous->fingerprint[0] == revision) return *previous;
    Latest out;
    out.fingerprint = {revision, 0, 0};
    out.settings = std::make_shared<const MusicSettings>(host.music_settings());
    return out;
  }
  VORN_INVARIANT(host.interactive(), "the loop record follows only a host that owns the live looper");
  Latest out;
  out.document = host.loop_document();
  out.tempo = host.loop_tempo();
  const bool open = out.document != nullptr;
  out.fingerprint = {host.loop_revision(), open ? std::bit_cast<std::uint64_t>(out.tempo) : 0,
                     open ? host.song_mix_revision() : 0};
  out.mix_key = {host.settings_revision(), host.scene_revision()};
  if (previous != nullptr && previous->mix && previous->mix_key == out.mix_key) {
    out.mix = previous->mix;
  } else {
    const vorn_core::song_mix::SongMix mix = host.song_mix();
    out.mix = std::make_shared<const Value>(mix.to_value());
  }
  return out;
}

template <RecordHost H>
Persistence Persistence::start_record(std::filesystem::path directory, const H& host, bool preferences,
                                      DocumentCheck check) {
  Persistence record;
  record.is_preferences_ = preferences;
  record.latest_ = Latest::from_host(host, preferences, nullptr);
  record.work_ = std::make_shared<WorkChannel>(work_capacity);
  record.replies_ = std::make_shared<ReplyChannel>();
  record.fault_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<const MusicSettings> defaults = preferences ? record.latest_.settings : nullptr;
  try {
    record.thread_ = std::make_unique<std::thread>(
        [directory = std::move(directory), work = record.work_, replies = record.replies_, preferences,
         defaults = std::move(defaults), check = std::move(check), fault = record.fault_]() mutable {
          set_writer_name(preferences);
          try {
            file_worker(std::move(directory), work, replies, preferences, std::move(defaults), std::move(check));
          } catch (...) {
            fault->store(true, std::memory_order_release);
            replies->send(reply::Closed{});
          }
        });
  } catch (const std::system_error& failure) {
    record.thread_.reset();
    record.replies_->send(reply::Loaded{std::unexpected(std::string(failure.what()))});
  }
  return record;
}

template <RecordHost H>
void Persistence::pump_records(std::span<Persistence> records, H* host, double now) {
  for (Persistence& record : records) {
    record.update(host, now);
    // The loop waits until the preferences it plays with are loaded.
    if (record.is_preferences_ && record.loading()) return;
  }
}

template <RecordHost H>
void Persistence::observe(const H& host, double now) {
  if (is_preferences_ && host.settings_revision() == latest_.fingerprint[0]) return;
  Latest next = Latest::from_host(host, is_preferences_, &latest_);
  if (next.fingerprint == latest_.fingerprint) return;
  changed_latest(std::move(next), now);
}

template <RecordHost H>
void Persistence::update(H* host, double now) {
  if (host != nullptr) observe(*host, now);
  while (auto reply = replies_->try_receive()) handle(*reply, host, now);
  if (close_state_ != CloseState::open) return;
  if (discarding()) {
    deadline_.reset();
    captures_.clear();
  }
  if (auto* held = std::get_if<restore::Held>(&restore_)) {
    using vorn_core::looper::Phase;
    if (!closing() && host != nullptr && host->interactive() && !host->loop_document()) {
      const Phase phase = host->looper_phase();
      if (phase == Phase::Empty || phase == Phase::Paused || phase == Phase::Playing) {
        Stored content = std::move(held->content);
        restore_ = restore::Done{false};
        restore_now(*host, std::move(content), now);
        become_ready(now);
      }
    }
  }
  tick(now);
}

template <RecordHost H>
void Persistence::handle(Reply& reply, H* host, double now) {
  auto* loaded = std::get_if<reply::Loaded>(&reply);
  if (loaded == nullptr || !loaded->result || !*loaded->result) {
    handle_common(reply, now);
    return;
  }
  restore_ = restore::Done{false};
  Stored& content = **loaded->result;
  if (std::holds_alternative<StoredLoop>(content)) {
    restore_ = restore::Held{std::move(content)};
    return;
  }
  // Stored settings that arrive after the session already sounded are left
  // as they are, like those that arrive after a change: the host would refuse
  // them, and a refusal sets the record aside as if it were at fault.
  if (host != nullptr && !closing() && !changed_before_ready_ && host->interactive() &&
      host->looper_mode() == vorn_core::looper::Mode::Empty && host->settings_restorable()) {
    restore_now(*host, std::move(content), now);
  }
  become_ready(now);
}

template <RecordHost H>
void Persistence::restore_now(H& host, Stored content, double now) {
  restoring_ = true;
  Result<void> outcome;
  if (auto* preferences = std::get_if<StoredPreferences>(&content)) {
    auto read = read_preferences(preferences->value, host.music_settings());
    if (!read) {
      outcome = std::unexpected(std::move(read.error()));
    } else {
      notice_ = std::move(read->notice);
      outcome = host.restore_music_settings(std::move(read->settings));
    }
  } else {
    auto& loop = std::get<StoredLoop>(content);
    if (loop.mix) {
      if (const Value* scene = vorn_base::json::find_object(*loop.mix, "scene")) (void)host.set_song_scene(*scene);
    }
    auto loaded = host.load_loop(std::move(loop.document));
    if (!loaded) {
      outcome = std::unexpected(std::move(loaded.error()));
    } else if (!*loaded) {
      outcome = std::unexpected(std::string("The saved loop could not be restored."));
    } else if (loop.bpm) {
      outcome = host.set_loop_tempo(*loop.bpm);
    }
  }
  observe(host, now);
  restoring_ = false;
  if (outcome) {
    restore_ = restore::Done{true};
    saved_ = latest_.fingerprint;
    changed_ = false;
    return;
  }
  // A record the host refuses would refuse every later save: it is kept aside
  // and the session goes on without it. Only when the writer cannot take it
  // is it a read error, and then nothing is written over it.
  Work item = work::SetAside{true};
  if (work_ && work_->try_send(item)) {
    restore_ = restore::Refused{std::move(outcome.error())};
  } else {
    load_failed_ = true;
    read_error_ = std::move(outcome.error());
    ++failures_;
  }
}

template <RecordHost H>
bool Persistence::admit_suite_adoption(std::span<const Persistence> records, H& host) {
  for (const Persistence& record : records) {
    if (record.loading()) return false;
  }
  host.allow_suite_adoption();
  return true;
}

}  // namespace vorn_native_window::persistence
