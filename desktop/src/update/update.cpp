/*
 * Takes an install request from the page to swapped bundles in two stages. desktop_update sends
 * the request to a blocking thread, where install stages the new version, asks the session to
 * close and parks the result in State::pending under the id of that close. Once that close has
 * saved, after_save applies the update and leaves it in State::applied for restart; drop_pending
 * discards it when the save failed. The id ties the stages together, so a close with another id
 * leaves the update alone.
 */
#include "desktop/src/update/update.h"

#include <array>
#include <functional>
#include <system_error>

#include "base/src/os_error.h"
#include "desktop/src/update/feed/failure.h"
#include "core/src/strict/strict.h"
#include "desktop-protocol/src/state/state_change.h"
#include "desktop/src/closing/closing.h"
#include "desktop/src/desktop.h"
#include "desktop/src/songs/songs.h"
#include "desktop/src/update/backup/backup.h"
#include "native-window/src/view/audio_tracks.h"

namespace vorn_desktop::update {

namespace fs = std::filesystem;
namespace jsonx = vorn_base::json;
namespace strict = vorn_core::strict;
namespace shell = vorn_platform::shell;
namespace life = vorn_native_window::view::lifecycle;

namespace {


template <typename T>
vorn_base::Result<std::shared_ptr<T>> managed(shell::Shell& s) {
  return s.states().get<T>();
}

// The path with its links followed, or the file system's error.
vorn_base::Result<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::unexpected(vorn_base::os_error_text(ec.value()));
  return out;
}

// Compares whole path parts, so "/qa/lib" holds "/qa/lib/songs" but not "/qa/library". A folder
// counts as inside itself. Links and ".." are compared as plain names, so both paths must be
// resolved beforehand.
bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

vorn_base::Result<feed::Source> source_of(const State& state, const Desktop& desktop) {
  return feed::source(state.executable, desktop.qa_dir, state.environment, state.publisher);
}

// An automated run installs only from its fixture into its own
// "Applications" and Library.
vorn_base::Result<void> isolated(const feed::Source& source, const Desktop& desktop) {
  const fs::path qa = *desktop.qa_dir;
  const fs::path root = qa.parent_path();
  if (root.empty() || root == qa) return feed::failure::said(text::no_qa_root);
  if (!source.fixture) return feed::failure::said(text::qa_fixture);
  VORN_TRY(apps, resolved(root / "Applications" / "VORN.app"));
  if (source.app != apps) return feed::failure::said(text::qa_fixture);
  VORN_TRY(data, resolved(desktop.data_dir));
  // The root is resolved like the Library, so both sides compare as real locations and a link
  // cannot make a Library elsewhere look as if it lay inside.
  VORN_TRY(top, resolved(root));
  if (!inside(data, top)) return feed::failure::said(text::qa_fixture);
  return {};
}

vorn_base::Result<jsonx::Value> install(shell::Shell& s, State& state, Desktop& desktop, const action::Install& a) {
  // Held until the function returns, so a second request during the download is refused at once
  // instead of queuing behind it.
  std::unique_lock busy(state.busy, std::try_to_lock);
  if (!busy.owns_lock()) return feed::failure::said(text::downloading);
  if (auto quiet = idle(s); !quiet) return std::unexpected(quiet.error());
  VORN_TRY(source, source_of(state, desktop));
  if (desktop.qa_dir) {
    if (auto ok = isolated(source, desktop); !ok) return std::unexpected(ok.error());
  }
  VORN_TRY(prepared, source.stage(a.version, a.digest));
  // Asked again because staging takes time, in which playback or a recording may have begun.
  if (auto quiet = idle(s); !quiet) return std::unexpected(quiet.error());
  std::uint32_t id = 0;
  {
    std::lock_guard lock(state.pending_mutex);
    // Asked for with pending_mutex held: after_save and drop_pending take the same mutex, so
    // neither can look for this id before the update is stored under it.
    const life::Requested asked = desktop.lifecycle().request_close(life::Intent::Quit);
    const auto* accepted = std::get_if<life::requested::Accepted>(&asked);
    if (accepted == nullptr) return feed::failure::said(text::closing);
    id = accepted->request;
    state.pending.reset();
    state.pending.emplace(id, std::move(prepared));
  }
  closing::begin(s, id);
  jsonx::Value reply = jsonx::Value::object();
  reply["scheduled"] = true;
  return reply;
}

}  // namespace

bool State::has_applied() {
  std::lock_guard lock(applied_mutex);
  return applied.has_value();
}

void State::drop_pending(std::uint32_t close_id) {
  // Declared before the lock because locals are destroyed in reverse order: the mutex is free
  // before the staged update is destroyed.
  std::optional<std::pair<std::uint32_t, feed::Prepared>> dropped;  // removed once unlocked
  std::lock_guard lock(pending_mutex);
  if (pending && pending->first == close_id) {
    dropped.emplace(std::move(*pending));
    pending.reset();
  }
}

vorn_base::Result<Action> read_action(const jsonx::Value& value) {
  if (!jsonx::is_object(value)) return std::unexpected(strict::invalid_type(value, "internally tagged enum Action"));
  const jsonx::Value* tag = jsonx::find(value, "action");
  if (tag == nullptr) return std::unexpected(strict::missing_field("action"));
  static constexpr std::array<std::string_view, 3> actions{"check", "install", "backups"};
  auto which = strict::unit_variant(*tag, actions);
  if (!which) return std::unexpected(std::move(which).error());
  // `which` is the index in `actions`. Check and backups return before the key check below, so
  // further keys beside their tag are not refused.
  if (*which == 0) return Action(action::Check{});
  if (*which == 2) return Action(action::Backups{});
  static constexpr std::array<std::string_view, 2> names{"version", "digest"};
  for (const auto& [key, v] : value.items()) {
    // The tag shares the object with the fields, so it has to be let through here although `names`
    // lacks it; a key such as "force" is refused.
    if (key != "action" && key != "version" && key != "digest")
      return std::unexpected(strict::unknown_field(key, names));
  }
  strict::Fields f(value, names, "struct variant Action::Install");
  action::Install install;
  install.version = f.required<std::string>(0, strict::string);
  install.digest = f.required<std::string>(1, strict::string);
  if (auto error = f.error()) return std::unexpected(std::move(*error));
  return Action(std::move(install));
}

vorn_base::Result<void> idle(shell::Shell& s) {
  VORN_TRY(desktop, managed<Desktop>(s));
  VORN_TRY(songs, managed<songs::State>(s));
  const auto status = desktop->handle.snapshot();
  const auto list = songs->state();
  // An absent store counts as loaded; a present one must have finished.
  const bool loaded = status.running && !status.done && !(status.store && status.store->loading) &&
                      !status.storage.loading;
  const bool saved = !status.storage.error.has_value();
  if (!loaded || !saved || desktop->lifecycle().phase() != life::Phase::Ready || list.opening || list.exporting)
    return feed::failure::said(text::not_idle);
  // Without a host nothing here can tell whether the looper is running, so the answer is the same
  // as for playback.
  if (!status.host) return feed::failure::said(text::playing);
  using Phase = vorn_core::looper::Phase;
  using Mode = vorn_core::looper::Mode;
  if (const auto& loop = status.host->loop) {
    const Phase phase = loop->publication.phase;
    // Relies on the order of the Phase values: those after Playing are refused here, while Playing
    // and those before it are judged by the mode below.
    if (phase > Phase::Playing) return feed::failure::said(text::playing);
    const Mode mode = loop->publication.state;
    if (mode == Mode::Recording || mode == Mode::Playing || mode == Mode::Overdubbing) return feed::failure::said(text::playing);
  }
  if (const auto tracks = vorn_native_window::view::audio_tracks_of(status)) {
    if (tracks->recording) return feed::failure::said(text::playing);
    for (const auto& take : tracks->takes)
      if (take.state == vorn_native_window::view::TakeState::Recording) return feed::failure::said(text::playing);
  }
  return {};
}

vorn_base::Result<jsonx::Value> handle(shell::Shell& s, const Action& request) {
  VORN_TRY(state, managed<State>(s));
  VORN_TRY(desktop, managed<Desktop>(s));
  if (std::holds_alternative<action::Check>(request)) {
    VORN_TRY(source, source_of(*state, *desktop));
    VORN_TRY(check, source.inspect());
    return feed::json(check);
  }
  if (const auto* wanted = std::get_if<action::Install>(&request)) return install(s, *state, *desktop, *wanted);
  // Only Backups is left here. The folder is looked up before the check for an automated run, so
  // such a run still gets the lookup's error but opens no window.
  VORN_TRY(folder, backup::root(desktop->data_dir));
  if (desktop->qa_dir) return jsonx::Value();
  vorn_platform::process::Command open;
  open.program = "/usr/bin/gio";
  open.args = {"open", folder.string()};
  open.out = vorn_platform::process::Stream::discard;
  open.err = vorn_platform::process::Stream::discard;
  auto ran = vorn_platform::process::run(open, std::chrono::seconds(60));
  if (!ran) {
    if (ran.error() == vorn_platform::process::timed_out_text) return feed::failure::said(text::backups_failed);
    return std::unexpected(std::move(ran).error());
  }
  if (!ran->ok) return feed::failure::said(text::backups_failed);
  return jsonx::Value();
}

vorn_platform::tasks::Job<shell::Answer> desktop_update(vorn_platform::tasks::Runtime& runtime, shell::Shell& s,
                                                       std::uint32_t bridge, Action request) {
  if (bridge != vorn_desktop_protocol::bridge_version)
    co_return std::unexpected(std::string(vorn_desktop_protocol::unsupported_bridge));
  // A named function type: a lambda's own type in the coroutine's frame
  // has no linkage.
  std::function<shell::Answer()> work = [&s, request = std::move(request)]() -> shell::Answer {
    return handle(s, request);
  };
  // The work holds `s` by reference, so the shell must outlive it, while the request was moved in
  // and lives as long as the work does.
  auto hop = runtime.blocking(std::move(work));
  auto answer = co_await hop;
  co_return answer;
}

vorn_base::Result<void> after_save(shell::Shell& s, std::uint32_t close_id) {
  VORN_TRY(state, managed<State>(s));
  VORN_TRY(desktop, managed<Desktop>(s));
  std::lock_guard pending_lock(state->pending_mutex);
  // No pending update, or one for another close, is a success, so a plain close passes through
  // unchanged.
  if (!state->pending || state->pending->first != close_id) return {};
  // Taken out before apply, so an update that fails is gone and a later close does not try it
  // again.
  feed::Prepared prepared = std::move(state->pending->second);
  state->pending.reset();
  if (auto applied = prepared.apply(desktop->data_dir, state->publisher.key, feed::temporary_folder(state->environment)); !applied)
    return applied;  // the staged update goes with `prepared`
  // Taken while pending_mutex is still held; has_applied and restart take applied_mutex alone, so
  // no thread here waits for the two in the opposite order.
  std::lock_guard applied_lock(state->applied_mutex);
  state->applied.reset();
  state->applied.emplace(std::move(prepared));
  return {};
}

}  // namespace vorn_desktop::update
