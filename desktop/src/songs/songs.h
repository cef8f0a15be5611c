// The song list: the one song store of the data folder (or why it could not
// open), the store's published opening phase, and the two queues of files
// handed to the application. It admits or refuses song work against the
// session's state and answers the page's `desktop_songs`.
//
// Threads: the store sits behind the song list lock, held by one blocking
// task for the whole of each song request, so store work never overlaps.
// The published phase and each queue have short locks of their own, taken
// one after another and never with the song list lock, so the state poll and
// the admissions never wait for a running request. A holder that fails while
// holding the song list lock leaves a mark: the immediate tests then count it
// as busy, and a blocking task uses the store as it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/src/json.h"
#include "base/src/result.h"
#include "desktop-protocol/src/state/health.h"
#include "desktop-protocol/src/state/songs.h"
#include "desktop/src/export/progress.h"
#include "desktop/src/song_file/waiting.h"
#include "native-window/src/session/handle.h"
#include "native-window/src/songs/published.h"
#include "native-window/src/songs/songs.h"
#include "platform/src/shell/shell.h"
#include "platform/src/tasks/job.h"
#include "platform/src/tasks/runtime.h"

namespace vorn_desktop {
struct Desktop;
}

namespace vorn_desktop::songs {

namespace text {
inline constexpr std::string_view still_opening = "One moment: a song is still opening.";
inline constexpr std::string_view opening = "One moment: a song is opening.";
inline constexpr std::string_view stop_recording = "Stop recording first.";
inline constexpr std::string_view stop_before_export = "Stop recording before exporting.";
inline constexpr std::string_view unavailable = "Your songs are unavailable: ";
inline constexpr std::string_view session_loading = "Your session is still loading. Try again in a moment.";
inline constexpr std::string_view saving_before_close = "VORN is saving before closing.";
inline constexpr std::string_view audio_stopped = "Native audio has stopped. Reload VORN to reconnect.";
inline constexpr std::string_view unsaved =
    "This song could not be saved, so another one cannot open yet. Retry saving first.";
inline constexpr std::string_view switching = "VORN is switching or saving songs. Try again.";
}  // namespace text

enum class Admission : std::uint8_t { Export, Edit };

// The page's song action, tagged by "kind".
struct Action {
  struct List {};
  struct New {};
  struct Open {
    std::string id;
  };
  struct Rename {
    std::string id;
    std::string name;
  };
  struct Duplicate {
    std::string id;
    std::string name;
  };
  struct VersionHistory {
    std::string id;
  };
  struct RestoreVersion {
    std::string id;
    std::string version;
    std::string name;
  };
  struct Delete {
    std::string id;
  };
  struct Restore {
    std::string id;
    bool open = false;
  };
  struct Touch {
    bool first_take = false;
  };
  std::variant<List, New, Open, Rename, Duplicate, VersionHistory, RestoreVersion, Delete, Restore, Touch> kind;

  static vorn_base::Result<Action> read(const vorn_base::json::Value& value);
};

// The store behind the song list lock, and the failed-holder mark.
class List {
 public:
  explicit List(std::variant<vorn_native_window::songs::Songs, std::string> store) : store_(std::move(store)) {}

  // Held for a whole request; released by an unwinding holder, it marks the
  // list as left by a failed holder.
  class Guard {
   public:
    explicit Guard(List& list);
    // Only when the list is free now; `held` tells. A list left by a failed
    // holder counts as taken.
    Guard(List& list, std::try_to_lock_t);
    bool held() const noexcept { return lock_.owns_lock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();
    // The store, or why there is none.
    std::variant<vorn_native_window::songs::Songs, std::string>& store() { return list_.store_; }

   private:
    List& list_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_ = 0;
  };

  // Free now and not left by a failed holder.
  bool free_now();

 private:
  std::mutex mutex_;
  bool failed_holder_ = false;
  std::variant<vorn_native_window::songs::Songs, std::string> store_;
};

class State {
 public:
  // Opens the store in the data folder; a store that cannot open leaves the
  // application without songs, and says why on standard error.
  static std::shared_ptr<State> start(const std::filesystem::path& data);

  vorn_base::Result<void> admit(Admission admission, const vorn_native_window::session::Status& status) const;
  vorn_desktop_protocol::SongsState state() const;
  // A page (re)loaded: finishes or rolls back an interrupted song open.
  void reconcile_after_reload();

  using ListWork = std::function<vorn_base::Result<vorn_base::json::Value>(vorn_native_window::songs::Songs&)>;
  // The song file commands' work on the store, on a blocking thread that
  // waits for the song list lock; refused at once while a song opens and
  // the lock is taken.
  vorn_platform::tasks::Job<vorn_base::Result<vorn_base::json::Value>> with_list(
      vorn_platform::tasks::Runtime& runtime, ListWork work) const;
  // The work with the current song's id, never waiting: refused while the
  // lock is taken, without a store, or while a song opens.
  vorn_base::Result<vorn_base::json::Value> with_current(
      const std::function<vorn_base::Result<vorn_base::json::Value>(std::string_view id)>& work) const;

  const std::shared_ptr<List>& list() const noexcept { return list_; }
  const vorn_native_window::songs::Published& published() const noexcept { return published_; }
  const song_file::waiting::Waiting& song_files() const noexcept { return song_files_; }
  const song_file::waiting::Waiting& library_files() const noexcept { return library_files_; }
  const exports::progress::Exports& exports() const noexcept { return exports_; }

 private:
  State(std::shared_ptr<List> list, vorn_native_window::songs::Published published)
      : list_(std::move(list)), published_(std::move(published)) {}

  std::shared_ptr<List> list_;
  vorn_native_window::songs::Published published_;
  song_file::waiting::Waiting song_files_ = song_file::waiting::song_files();
  song_file::waiting::Waiting library_files_ = song_file::waiting::library_files();
  exports::progress::Exports exports_;
};

// The looper counts in, waits, records or overdubs.
bool recording(const vorn_native_window::session::Status& status);

// Whether the session lets a song open now.
vorn_base::Result<void> open_admitted(vorn_desktop_protocol::SessionPhase phase);
vorn_base::Result<void> admit_open(const vorn_native_window::songs::Songs& store,
                                   const vorn_native_window::session::Handle& handle);

// {"current", "songs"} of the store.
vorn_base::json::Value list(const vorn_native_window::songs::Songs& store);

// The run loop's opened files, parked in the song list's two queues.
void run_event(vorn_platform::shell::Shell& shell, const vorn_platform::shell::RunEvent& event);

// `desktop_songs`: the work on a blocking thread of the runtime.
vorn_platform::tasks::Job<vorn_base::Result<vorn_base::json::Value>> desktop_songs(
    vorn_platform::tasks::Runtime& runtime, std::shared_ptr<State> state, std::shared_ptr<Desktop> desktop,
    std::uint32_t version, Action action);

}  // namespace vorn_desktop::songs
