/*
 * Turns the page's song actions into work on the song store and answers with JSON. An action is
 * parsed by `Action::read`, passes the gate in `desktop_songs`, and is then run by `Work` on a
 * blocking job that holds the list's guard throughout. The published opening phase can be read
 * without that guard, which lets commands refuse at once while a song is being opened instead of
 * queueing behind it. The list holds either the store or the text of why it could not be opened,
 * so code that needs the store tests for it after locking. Refusals are plain texts meant for the
 * user.
 */
#include "desktop/src/songs/songs.h"

#include <exception>
#include <iostream>
#include <utility>

#include "desktop/src/delivery/state.h"
#include "desktop/src/desktop.h"


namespace vorn_desktop::songs {

namespace json = vorn_base::json;
namespace protocol = vorn_desktop_protocol;
namespace native = vorn_native_window::songs;
namespace session = vorn_native_window::session;
using vorn_base::Result;

namespace {

std::string fail(std::string_view t) { return std::string(t); }

// Tells an absent key from one of the wrong type, so the caller's error names the exact field. The
// text is copied, so the result does not depend on `v`.
Result<std::string> text_key(const json::Value& v, std::string_view key) {
  const json::Value* member = json::find(v, key);
  if (member == nullptr) return std::unexpected("missing field `" + std::string(key) + "`");
  const auto s = json::as_str(*member);
  if (!s) return std::unexpected("invalid type for `" + std::string(key) + "`, expected a string");
  return std::string(*s);
}

Result<bool> bool_key(const json::Value& v, std::string_view key) {
  const json::Value* member = json::find(v, key);
  if (member == nullptr) return std::unexpected("missing field `" + std::string(key) + "`");
  const auto b = json::as_bool(*member);
  if (!b) return std::unexpected("invalid type for `" + std::string(key) + "`, expected a boolean");
  return *b;
}

protocol::SongStep step_of(native::OpeningStep step) {
  switch (step) {
    case native::OpeningStep::prepared:
      return protocol::SongStep::Prepared;
    case native::OpeningStep::swapped:
      return protocol::SongStep::Swapped;
    case native::OpeningStep::loading:
      return protocol::SongStep::Loading;
    case native::OpeningStep::loaded:
    // `none` has no counterpart in the protocol and is reported as Loaded, the same as a finished
    // opening.
    case native::OpeningStep::none:
      break;
  }
  return protocol::SongStep::Loaded;
}

}  // namespace

// Matches `kind` exactly and reads the fields in a fixed order, so the first bad one is the one
// reported: {"kind":"rename","id":"a"} gives "missing field `name`". Keys the kind does not use
// are ignored. The list of kinds in the last error is written by hand and has to grow with the
// branches.
Result<Action> Action::read(const json::Value& v) {
  if (!json::is_object(v)) return std::unexpected(std::string("invalid type, expected a song action object"));
  VORN_TRY(kind, text_key(v, "kind"));
  if (kind == "list") return Action{List{}};
  if (kind == "new") return Action{New{}};
  if (kind == "open") {
    VORN_TRY(id, text_key(v, "id"));
    return Action{Open{std::move(id)}};
  }
  if (kind == "rename" || kind == "duplicate") {
    VORN_TRY(id, text_key(v, "id"));
    VORN_TRY(name, text_key(v, "name"));
    if (kind == "rename") return Action{Rename{std::move(id), std::move(name)}};
    return Action{Duplicate{std::move(id), std::move(name)}};
  }
  if (kind == "versionHistory") {
    VORN_TRY(id, text_key(v, "id"));
    return Action{VersionHistory{std::move(id)}};
  }
  if (kind == "restoreVersion") {
    VORN_TRY(id, text_key(v, "id"));
    VORN_TRY(version, text_key(v, "version"));
    VORN_TRY(name, text_key(v, "name"));
    return Action{RestoreVersion{std::move(id), std::move(version), std::move(name)}};
  }
  if (kind == "delete") {
    VORN_TRY(id, text_key(v, "id"));
    return Action{Delete{std::move(id)}};
  }
  if (kind == "restore") {
    VORN_TRY(id, text_key(v, "id"));
    VORN_TRY(open, bool_key(v, "open"));
    return Action{Restore{std::move(id), open}};
  }
  if (kind == "touch") {
    VORN_TRY(first, bool_key(v, "firstTake"));
    return Action{Touch{first}};
  }
  return std::unexpected("unknown variant `" + kind +
                         "`, expected one of `list`, `new`, `open`, `rename`, `duplicate`, `versionHistory`, "
                         "`restoreVersion`, `delete`, `restore`, `touch`");
}

// The number of exceptions in flight is noted at the start, so the destructor can tell a throw
// during this hold from one already under way. A guard made while one exception unwinds stores 1,
// and a normal end still sees 1.
List::Guard::Guard(List& list) : list_(list), lock_(list.mutex_), unwinding_(std::uncaught_exceptions()) {}

// Marks the list as failed when an exception leaves the scope, since the store may be half
// changed. The body runs before `lock_` is destroyed, so the flag is written with the mutex still
// held.
List::Guard::~Guard() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > unwinding_) list_.failed_holder_ = true;
}

// Never waits. A list marked as failed is unlocked again, so to the caller it looks the same as
// one that somebody else holds, and the destructor has nothing to mark.
List::Guard::Guard(List& list, std::try_to_lock_t)
    : list_(list), lock_(list.mutex_, std::try_to_lock), unwinding_(std::uncaught_exceptions()) {
  if (lock_.owns_lock() && list_.failed_holder_) lock_.unlock();
}

// Describes one moment only: the lock is released on return, so a caller that goes on must lock
// for itself. `try_lock` may also fail without a holder, so false does not prove that the list is
// in use.
bool List::free_now() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  return lock.owns_lock() && !failed_holder_;
}

// Always gives a state. When the store cannot be opened, the list keeps the error text in its
// place and later commands answer with it, so the application can still start.
std::shared_ptr<State> State::start(const std::filesystem::path& data) {
  auto opened = native::Songs::open(data);
  if (!opened) {
    std::cerr << "VORN songs: " << opened.error() << std::endl;
    return std::shared_ptr<State>(new State(std::make_shared<List>(std::move(opened).error()), native::Published{}));
  }
  if (opened->rebuilt()) std::cerr << "VORN songs: " << *opened->rebuilt() << std::endl;
  // Taken before the store is moved into the list on the next line; afterwards `*opened` is a
  // moved-from object.
  native::Published published = opened->published();
  return std::shared_ptr<State>(new State(std::make_shared<List>(std::move(*opened)), std::move(published)));
}

// Count-in and waiting count as recording although the take has not begun, so a command cannot
// slip in just before it. Without a host or a loop there is nothing to record, which gives false.
bool recording(const session::Status& status) {
  if (!status.host || !status.host->loop) return false;
  using Phase = vorn_core::looper::Phase;
  switch (status.host->loop->publication.phase) {
    case Phase::CountIn:
    case Phase::Waiting:
    case Phase::Recording:
    case Phase::Overdubbing:
      return true;
    case Phase::Empty:
    case Phase::Paused:
    case Phase::Playing:
      break;
  }
  return false;
}

// Export is the stricter case: it refuses for as long as an opening is published at all, while
// other admissions pass once its step is `loaded`. With an opening at `loaded`, an export is
// refused and the rest goes through. Only the published phase is read, so this does not wait for
// the list.
Result<void> State::admit(Admission admission, const session::Status& status) const {
  const auto phase = published_.get();
  if (admission == Admission::Export) {
    if (phase.opening) return std::unexpected(fail(text::still_opening));
    if (recording(status)) return std::unexpected(fail(text::stop_before_export));
    return {};
  }
  if (phase.opening && phase.opening->step != native::OpeningStep::loaded) {
    return std::unexpected(fail(text::opening));
  }
  return {};
}

// Built from the published phase, the exports and the two waiting queues without taking the list's
// guard, so it can answer during a long opening. The queue sizes are read one after the other and
// are not a joint snapshot.
protocol::SongsState State::state() const {
  std::optional<protocol::SongOpening> opening;
  if (const auto phase = published_.get(); phase.opening) {
    opening = protocol::SongOpening{.from = phase.opening->from, .to = phase.opening->to,
                                    .step = step_of(phase.opening->step)};
  }
  protocol::SongsState out = exports_.state(std::move(opening));
  out.files_waiting = static_cast<std::uint32_t>(song_files_.size());
  out.instruments_waiting = static_cast<std::uint32_t>(library_files_.size());
  return out;
}

void State::reconcile_after_reload() {
  // Skipped when the list is in use or marked as failed; `with_list` and `desktop_songs` reconcile
  // before their own work anyway.
  if (!list_->free_now()) return;
  List::Guard guard(*list_);
  auto* store = std::get_if<native::Songs>(&guard.store());
  if (store == nullptr) return;
  if (auto done = store->reconcile(); !done) std::cerr << "VORN songs: " << done.error() << std::endl;
}

vorn_platform::tasks::Job<Result<json::Value>> State::with_list(vorn_platform::tasks::Runtime& runtime,
                                                                ListWork work) const {
  // Refuses only when an opening is published and the list is taken. In other cases the job waits
  // its turn for the lock.
  if (published_.get().opening && !list_->free_now()) co_return std::unexpected(fail(text::still_opening));
  // The job owns its share of the list and the work itself, so neither depends on the caller's
  // objects.
  auto run = [list = list_, work = std::move(work)]() -> Result<json::Value> {
    List::Guard guard(*list);
    auto* store = std::get_if<native::Songs>(&guard.store());
    if (store == nullptr) return std::unexpected(std::string(text::unavailable) + std::get<std::string>(guard.store()));
    (void)store->reconcile();
    // Runs with the guard still held, after a reconcile whose failure is ignored. An exception
    // thrown here marks the list as failed.
    return work(*store);
  };
  // A named awaiter: the compiler keeps a temporary one in a co_return badly.
  auto hop = runtime.blocking(std::move(run));
  auto result = co_await hop;
  co_return result;
}

// Runs on the calling thread and never waits for the lock, unlike `with_list`. The id handed to
// `work` is a view meant for the length of the call; copy it to keep it.
Result<json::Value> State::with_current(const std::function<Result<json::Value>(std::string_view id)>& work) const {
  List::Guard guard(*list_, std::try_to_lock);
  if (!guard.held()) return std::unexpected(fail(text::switching));
  auto* store = std::get_if<native::Songs>(&guard.store());
  if (store == nullptr) return std::unexpected(std::get<std::string>(guard.store()));
  if (store->phase().opening) return std::unexpected(fail(text::still_opening));
  return work(store->index().current);
}

// Degraded is admitted like Ready. Failed leaves the switch and gets the audio text, and so would
// a value outside the enum.
Result<void> open_admitted(protocol::SessionPhase phase) {
  switch (phase) {
    case protocol::SessionPhase::Starting:
      return std::unexpected(fail(text::session_loading));
    case protocol::SessionPhase::Ready:
    case protocol::SessionPhase::Degraded:
      return {};
    case protocol::SessionPhase::Closing:
    case protocol::SessionPhase::Closed:
      return std::unexpected(fail(text::saving_before_close));
    case protocol::SessionPhase::Failed:
      break;
  }
  return std::unexpected(fail(text::audio_stopped));
}

// The order decides which reason the user sees when several apply: session health, storage error,
// an opening in progress, then recording. A session that is both recording and in storage error
// answers with the unsaved text. It needs the store, so callers run it under the list's guard,
// where no other holder can start an opening between the check and the work.
Result<void> admit_open(const native::Songs& store, const session::Handle& handle) {
  const auto status = handle.snapshot();
  const auto phase = static_cast<protocol::LifecyclePhase>(handle.lifecycle().phase());
  if (auto admitted = open_admitted(delivery::health(phase, status).phase); !admitted) return admitted;
  if (status.storage.error) return std::unexpected(fail(text::unsaved));
  if (store.phase().opening) return std::unexpected(fail(text::still_opening));
  if (recording(status)) return std::unexpected(fail(text::stop_recording));
  return {};
}

json::Value list(const native::Songs& store) {
  json::Value out = json::Value::object();
  out["current"] = store.index().current;
  json::Value songs = json::Value::array();
  for (const auto& listed : store.list()) songs.push_back(listed.value());
  out["songs"] = std::move(songs);
  return out;
}

// Only parks the files; the page learns of them through the waiting counts in `State::state` and
// fetches them later. Other events are ignored.
void run_event(vorn_platform::shell::Shell& shell, const vorn_platform::shell::RunEvent& event) {
  const auto* opened = std::get_if<vorn_platform::shell::run_event::Opened>(&event);
  if (opened == nullptr) return;
  auto state = shell.states().get<State>();
  VORN_INVARIANT(state.has_value(), "the song list is managed before the run loop starts");
  song_file::waiting::opened((*state)->song_files(), (*state)->library_files(), opened->paths);
}

namespace {

// The work of one action, with one overload for each kind; `std::visit` does not compile if a kind
// lacks one. It holds references only, so it is valid just while `desktop_songs` keeps the guard
// and the owning pointers alive.
struct Work {
  State& state;
  Desktop& desktop;
  native::Songs& store;
  session::SongEngine& engine;

  using Reply = Result<json::Value>;

  // The list object with what the work yielded and the engine's notice.
  Reply listed(std::optional<std::uint64_t> revision = std::nullopt) const {
    json::Value out = list(store);
    if (revision) out["revision"] = *revision;
    // One notice at most is sent, and the engine's goes before the one about a rebuilt list.
    if (auto notice = engine.notice()) {
      out["notice"] = *notice;
    } else if (store.rebuilt()) {
      out["notice"] = *store.rebuilt();
    }
    return out;
  }
  Result<void> admitted() const { return admit_open(store, desktop.handle); }

  Reply operator()(const Action::List&) const { return listed(); }
  Reply operator()(const Action::New&) const {
    {
      if (auto checked = admitted(); !checked) return std::unexpected(std::move(checked).error());
    }
    // This reply nests the list under "list" beside the new id, whereas `listed` puts "current"
    // and "songs" at the top level. The page has to read the two shapes differently.
    VORN_TRY(made, store.new_song(engine));
    json::Value out = json::Value::object();
    out["id"] = made.id;
    out["list"] = list(store);
    out["revision"] = made.revision;
    return out;
  }
  Reply operator()(const Action::Open& a) const {
    {
      if (auto checked = admitted(); !checked) return std::unexpected(std::move(checked).error());
    }
    VORN_TRY(revision, store.open_song(a.id, engine));
    return listed(revision);
  }
  // Needs no admission, so a song can be renamed during a recording.
  Reply operator()(const Action::Rename& a) const {
    {
      if (auto checked = store.rename(a.id, a.name); !checked) return std::unexpected(std::move(checked).error());
    }
    return listed();
  }
  Reply operator()(const Action::Duplicate& a) const {
    {
      if (auto checked = admitted(); !checked) return std::unexpected(std::move(checked).error());
    }
    VORN_TRY(id, store.duplicate(a.id, a.name, engine));
    json::Value out = json::Value::object();
    out["id"] = id;
    out["list"] = list(store);
    return out;
  }
  Reply operator()(const Action::VersionHistory& a) const {
    // A failed save before listing still lists: the storage state shows it.
    if (a.id == store.index().current && admitted()) (void)store.save_open_song(engine);
    VORN_TRY(versions, store.version_history(a.id));
    json::Value out = json::Value::array();
    for (auto& v : versions) out.push_back(std::move(v));
    return out;
  }
  // Repeats the checks of `admit_open` except the one for a storage error, so an older version can
  // still be restored while saving is failing.
  Reply operator()(const Action::RestoreVersion& a) const {
    const auto status = desktop.handle.snapshot();
    const auto phase = static_cast<protocol::LifecyclePhase>(desktop.lifecycle().phase());
    {
      if (auto checked = open_admitted(delivery::health(phase, status).phase); !checked) return std::unexpected(std::move(checked).error());
    }
    if (store.phase().opening) return std::unexpected(fail(text::still_opening));
    if (recording(status)) return std::unexpected(fail(text::stop_recording));
    // The store takes the name before the version, the reverse of the order in the action. All of
    // these are texts, so a swap might go unnoticed by the compiler.
    VORN_TRY(restored, store.restore_version(a.id, a.name, a.version));
    json::Value out = json::Value::object();
    out["id"] = restored.id;
    out["list"] = list(store);
    out["missingAudio"] = restored.missing_audio;
    return out;
  }
  Reply operator()(const Action::Delete& a) const {
    // Only deleting the open song has to switch to another one, so only that needs admission;
    // other songs can be deleted during a recording.
    if (a.id == store.index().current) {
      if (auto checked = admitted(); !checked) return std::unexpected(std::move(checked).error());
    }
    VORN_TRY(opened, store.delete_song(a.id, engine));
    return listed(opened.revision);
  }
  Reply operator()(const Action::Restore& a) const {
    // Bringing a song back without opening it leaves the session alone and skips admission.
    if (a.open) {
      if (auto checked = admitted(); !checked) return std::unexpected(std::move(checked).error());
    }
    VORN_TRY(opened, store.restore_song(a.id, a.open, engine));
    return listed(opened.revision);
  }
  Reply operator()(const Action::Touch& a) const {
    {
      if (auto checked = store.touch(a.first_take); !checked) return std::unexpected(std::move(checked).error());
    }
    return listed();
  }
};

// Kinds that may queue behind an opening instead of being refused. None of them calls `admitted`
// in `Work`, so they still succeed when their turn comes during an opening phase.
bool waits_for_the_list(const Action& action) {
  return std::holds_alternative<Action::List>(action.kind) || std::holds_alternative<Action::Rename>(action.kind) ||
         std::holds_alternative<Action::Touch>(action.kind);
}

}  // namespace

vorn_platform::tasks::Job<Result<json::Value>> desktop_songs(vorn_platform::tasks::Runtime& runtime,
                                                              std::shared_ptr<State> state,
                                                              std::shared_ptr<Desktop> desktop, std::uint32_t version,
                                                              Action action) {
  if (version != protocol::bridge_version) co_return std::unexpected(std::string(vorn_desktop_protocol::unsupported_bridge));
  // While an opening holds the list, a rename goes on to wait for the lock, but a duplicate is
  // answered here at once. This is an early exit only; the checks in `Work` run again under the
  // guard and decide.
  if (!waits_for_the_list(action) && state->published().get().opening && !state->list()->free_now()) {
    co_return std::unexpected(fail(text::still_opening));
  }
  auto engine = std::make_shared<session::SongEngine>(desktop->song_engine());
  // The captured shared pointers keep the state, desktop and engine alive for the whole job, which
  // the references in `Work` rely on.
  auto work = [state, desktop, engine, action = std::move(action)]() -> Result<json::Value> {
    List::Guard guard(*state->list());
    auto* store = std::get_if<native::Songs>(&guard.store());
    if (store == nullptr) return std::unexpected(std::string(text::unavailable) + std::get<std::string>(guard.store()));
    (void)store->reconcile();
    return std::visit(Work{*state, *desktop, *store, *engine}, action.kind);
  };
  // A named awaiter: the compiler keeps a temporary one in a co_return badly.
  auto hop = runtime.blocking(std::move(work));
  auto result = co_await hop;
  co_return result;
}

}  // namespace vorn_desktop::songs
