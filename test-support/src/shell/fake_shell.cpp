/*
 * Plays the shell and its windows from records held in memory. `start` or `run` takes the context,
 * builds the start windows into a map by label, and calls the setup hook. After that, host calls
 * change the records or take scripted answers, while test calls fire the host's hooks. A window
 * and the shell have a mutex each, neither recursive: no method here holds both, and locks are
 * dropped before `note`, a hook or a job runs, since those may call back in. Work meant for the
 * main thread goes through `on_main` or the job queue, which `run_main_jobs` empties.
 */
#include "test-support/src/shell/fake_shell.h"

#include <cmath>
#include <utility>

namespace vorn_test {

namespace shell = vorn_platform::shell;
namespace json = vorn_base::json;
using vorn_base::Result;

namespace {

// Rounds to the nearest pixel, halves up: 800.5 points at scale 1 give 801. The result is
// unsigned, so `points` must not be negative.
std::uint32_t pixels(double points, double scale) { return static_cast<std::uint32_t>(std::lround(points * scale)); }

std::string gone(const std::string& label) { return "The window " + label + " is gone."; }

}  // namespace

// `page_` reads the url from `spec_`, not from the parameter, which has been moved from by then.
// This relies on `spec_` being declared before `page_` in the class.
FakeWindow::FakeWindow(FakeShell& shell, shell::WindowSpec spec)
    : shell_(shell), spec_(std::move(spec)), page_(std::string(shell::app_origin) + spec_.url) {
  // Halves round away from zero, so 10.5 becomes 11 and -10.5 becomes -11. Without a position the
  // window sits at 0, 0.
  if (spec_.position) {
    position_ = {static_cast<std::int32_t>(std::lround(spec_.position->x)),
                 static_cast<std::int32_t>(std::lround(spec_.position->y))};
  }
  // A window built hidden does not start focused, even when its spec asks for focus.
  focused_ = spec_.visible && spec_.focused;
}

// The caller must hold `mutex_`; locking it again here would deadlock. Destruction is tested
// first, so a destroyed window says it is gone even if `fail_with` was also called.
Result<void> FakeWindow::usable() const {
  if (destroyed_) return std::unexpected(gone(spec_.label));
  if (failure_) return std::unexpected(*failure_);
  return {};
}

Result<std::string> FakeWindow::url() const {
  std::lock_guard lock(mutex_);
  if (auto u = usable(); !u) return std::unexpected(u.error());
  return page_;
}

Result<void> FakeWindow::eval(std::string_view script) {
  {
    // The inner block ends the lock before `note` takes the shell's mutex. The other operations
    // that log follow the same pattern, and one that fails `usable` leaves no log line.
    std::lock_guard lock(mutex_);
    if (auto u = usable(); !u) return std::unexpected(u.error());
    evals_.emplace_back(script);
  }
  shell_.note("eval " + spec_.label + " " + std::string(script));
  return {};
}

Result<shell::PhysicalPosition> FakeWindow::outer_position() const {
  std::lock_guard lock(mutex_);
  if (auto u = usable(); !u) return std::unexpected(u.error());
  return position_;
}

Result<shell::PhysicalSize> FakeWindow::inner_size() const {
  std::lock_guard lock(mutex_);
  if (auto u = usable(); !u) return std::unexpected(u.error());
  // Scale 1 matches what `scale` reports, whatever scale the displays from `set_displays` carry.
  return shell::PhysicalSize{pixels(spec_.inner_size.width, 1), pixels(spec_.inner_size.height, 1)};
}

// The fake window has no frame, so both sizes are the same.
Result<shell::PhysicalSize> FakeWindow::outer_size() const { return inner_size(); }

Result<double> FakeWindow::scale() const {
  std::lock_guard lock(mutex_);
  if (auto u = usable(); !u) return std::unexpected(u.error());
  return 1.0;
}

Result<bool> FakeWindow::focused() const {
  std::lock_guard lock(mutex_);
  if (auto u = usable(); !u) return std::unexpected(u.error());
  return focused_;
}

Result<bool> FakeWindow::minimised() const {
  std::lock_guard lock(mutex_);
  if (auto u = usable(); !u) return std::unexpected(u.error());
  return minimised_;
}

Result<void> FakeWindow::unminimise() {
  {
    std::lock_guard lock(mutex_);
    if (auto u = usable(); !u) return std::unexpected(u.error());
    minimised_ = false;
  }
  shell_.note("unminimise " + spec_.label);
  return {};
}

// Leaves a log line only: neither the spec's `visible` nor the focus flag changes.
Result<void> FakeWindow::show() {
  {
    std::lock_guard lock(mutex_);
    if (auto u = usable(); !u) return std::unexpected(u.error());
  }
  shell_.note("show " + spec_.label);
  return {};
}

Result<void> FakeWindow::focus() {
  {
    std::lock_guard lock(mutex_);
    if (auto u = usable(); !u) return std::unexpected(u.error());
    focused_ = true;
  }
  shell_.note("focus " + spec_.label);
  return {};
}

Result<void> FakeWindow::close() {
  {
    std::lock_guard lock(mutex_);
    if (auto u = usable(); !u) return std::unexpected(u.error());
  }
  shell_.note("close " + spec_.label);
  // `keep` holds the window until the job has run, which needs the window to be owned by a shared
  // pointer, as `build_window` makes it. Called off the main thread, the job waits in the queue.
  shell_.on_main([this, keep = shared_from_this()] {
    // The window may have been destroyed while the job waited. With two closes queued, the first
    // can destroy the window and the second then stops here, so the hook is not asked twice.
    if (!alive()) return;
    shell::WindowEvent event = shell::window_event::CloseRequested{};
    if (shell_.hooks().window_event) shell_.hooks().window_event(*this, event);
    // `held` is read after the hook returns, so the hook can keep the window open by setting it.
    if (!std::get<shell::window_event::CloseRequested>(event).held) (void)destroy();
  });
  return {};
}

// Goes ahead without asking the hook, unlike `close`. The flag is set under the same lock as the
// check, so of two calls only one gets through and `Destroyed` fires once.
Result<void> FakeWindow::destroy() {
  {
    std::lock_guard lock(mutex_);
    if (auto u = usable(); !u) return std::unexpected(u.error());
    destroyed_ = true;
  }
  shell_.note("destroy " + spec_.label);
  // Taken off the map before the event fires: a hook that lists the labels on `Destroyed` no
  // longer finds this one, and the label is free for a new window.
  shell_.forget(spec_.label);
  shell_.on_main([this, keep = shared_from_this()] {
    shell::WindowEvent event = shell::window_event::Destroyed{};
    if (shell_.hooks().window_event) shell_.hooks().window_event(*this, event);
  });
  return {};
}

Result<void> FakeWindow::ignore_pointer(bool ignore) {
  {
    std::lock_guard lock(mutex_);
    if (auto u = usable(); !u) return std::unexpected(u.error());
  }
  shell_.note("ignore_pointer " + spec_.label + (ignore ? " on" : " off"));
  return {};
}

Result<void> FakeWindow::lower() {
  {
    std::lock_guard lock(mutex_);
    if (auto u = usable(); !u) return std::unexpected(u.error());
  }
  shell_.note("lower " + spec_.label);
  return {};
}

// The display is the one holding the window's top left corner; how far the window reaches over
// another does not count.
Result<std::optional<shell::Display>> FakeWindow::display() const {
  {
    std::lock_guard lock(mutex_);
    if (auto u = usable(); !u) return std::unexpected(u.error());
  }
  VORN_TRY(all, shell_.displays());
  for (const shell::Display& d : all) {
    // The far edges are exclusive: on a display at 0 with width 1920, x = 1919 is inside and 1920
    // is not. The 64-bit casts keep the sums signed. For a display at -1920 with width 1920 the
    // right edge is 0, and a window at -100 is inside; in unsigned 32-bit arithmetic -100 would
    // compare as a huge number.
    if (position_.x >= d.position.x && position_.y >= d.position.y &&
        position_.x < d.position.x + static_cast<std::int64_t>(d.size.width) &&
        position_.y < d.position.y + static_cast<std::int64_t>(d.size.height)) {
      return std::optional<shell::Display>(d);
    }
  }
  // A corner outside all displays is a success with no display, not an error.
  return std::optional<shell::Display>{};
}

void FakeWindow::on_menu(std::function<void(Window&, std::string_view)> handler) {
  std::lock_guard lock(mutex_);
  menu_ = std::move(handler);
}

// Gives a copy and skips `usable`, so a test can still read the scripts after the window is
// destroyed.
std::vector<std::string> FakeWindow::evals() const {
  std::lock_guard lock(mutex_);
  return evals_;
}

void FakeWindow::set_minimised(bool minimised) {
  std::lock_guard lock(mutex_);
  minimised_ = minimised;
}

void FakeWindow::set_page(std::string url) {
  std::lock_guard lock(mutex_);
  page_ = std::move(url);
}

// `close` and `destroy` fail too, so the window stays in the shell's map. A second call replaces
// the text.
void FakeWindow::fail_with(std::string text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

// Looks at destruction only: a window made to fail by `fail_with` still counts as alive.
bool FakeWindow::alive() const {
  std::lock_guard lock(mutex_);
  return !destroyed_;
}

// ---------------------------------------------------------------------------

FakeShell::FakeShell() : main_(std::this_thread::get_id()), displays_{{"fake-0", {0, 0}, {1920, 1080}, 1.0}} {}

// The condition is tested before sleeping, so an answer that came earlier returns at once. The
// answer stays in the list, and a second wait gives the same one. No main-thread jobs run in here:
// if the answer comes from such a job, the test has to call `run_main_jobs` first.
std::optional<shell::Answer> FakeShell::Call::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  if (!changed.wait_for(lock, limit, [this] { return !answers.empty(); })) return std::nullopt;
  return answers.front();
}

Result<void> FakeShell::start(shell::Context context) {
  // Set again because the shell may have been constructed on another thread. It must come before
  // the hooks and windows below, whose `on_main` calls compare against it.
  main_ = std::this_thread::get_id();
  context_ = std::move(context);
  note("start " + context_.identity.product_name);
  if (context_.assets) context_.assets->setup(*this);
  for (const shell::WindowSpec& spec : context_.windows) {
    if (!spec.created_at_start) continue;
    // The first window that fails ends the start: the setup hook is not called, and windows built
    // before it stay in the map.
    if (auto built = build_window(spec); !built) return std::unexpected(built.error());
  }
  // Runs last, so that the hook can look up the start windows by label.
  if (hooks().setup) return hooks().setup(*this);
  return {};
}

int FakeShell::run(shell::Context context) {
  if (auto started = start(std::move(context)); !started) {
    note("setup failed: " + started.error());
    return 1;
  }
  while (true) {
    run_main_jobs();
    // The status is read only once the queue has been emptied, so jobs queued behind an exit still
    // run. The lock lasts for this check alone, which lets other threads queue jobs between
    // rounds.
    std::lock_guard lock(mutex_);
    if (exit_status_) return *exit_status_;
  }
}

Result<std::shared_ptr<shell::Window>> FakeShell::build_window(const shell::WindowSpec& spec) {
  auto window = std::make_shared<FakeWindow>(*this, spec);
  {
    // Both checks and the insertion share one lock, so two threads building the same label cannot
    // both succeed.
    std::lock_guard lock(mutex_);
    if (windows_.contains(spec.label)) {
      return std::unexpected("a window with label `" + spec.label + "` already exists");
    }
    // A parent has to be open already, so among the start windows it must be listed before its
    // children.
    if (spec.parent && !windows_.contains(*spec.parent)) {
      return std::unexpected("The parent window " + *spec.parent + " is gone.");
    }
    windows_.emplace(spec.label, window);
  }
  note("build " + spec.label + " " + spec.url);
  return std::static_pointer_cast<shell::Window>(window);
}

std::shared_ptr<shell::Window> FakeShell::window(std::string_view label) { return fake_window(label); }

// The shared pointer keeps the window valid after the lock is gone, even if another thread
// destroys it meanwhile.
std::shared_ptr<FakeWindow> FakeShell::fake_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  const auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second;
}

// The order is the map's, sorted by label, not the order of building.
std::vector<std::string> FakeShell::labels() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

void FakeShell::forget(const std::string& label) {
  std::lock_guard lock(mutex_);
  windows_.erase(label);
}

namespace {

// Searches depth first and changes only the first entry that has both the id and the type `Item`.
// An entry of another kind with that id is passed over. Callers name `Item` themselves, as it
// cannot be deduced from a lambda.
template <typename Item>
bool set_in(std::vector<shell::MenuEntry>& entries, std::string_view id, const std::function<void(Item&)>& change) {
  for (shell::MenuEntry& e : entries) {
    if (auto* item = std::get_if<Item>(&e); item != nullptr && item->id == id) {
      change(*item);
      return true;
    }
    if (auto* sub = std::get_if<shell::Submenu>(&e); sub != nullptr && set_in(sub->entries, id, change)) return true;
  }
  return false;
}

}  // namespace

Result<void> FakeShell::set_menu(const shell::MenuSpec& menu) {
  {
    std::lock_guard lock(mutex_);
    // Replaces the whole menu, so earlier enabled and checked changes are lost unless the new spec
    // carries them.
    menu_ = menu;
  }
  note("set_menu " + std::to_string(menu.menus.size()));
  return {};
}

Result<void> FakeShell::set_menu_enabled(std::string_view id, bool enabled) {
  bool found = false;
  {
    std::lock_guard lock(mutex_);
    for (shell::Submenu& m : menu_.menus) {
      // Once an entry is found, `found ||` skips the remaining searches, so at most one entry
      // changes.
      found = found || set_in<shell::MenuItem>(m.entries, id, [&](shell::MenuItem& i) { i.enabled = enabled; }) ||
              set_in<shell::CheckItem>(m.entries, id, [&](shell::CheckItem& i) { i.enabled = enabled; });
    }
  }
  if (!found) return std::unexpected("No menu item " + std::string(id) + ".");
  note("enable " + std::string(id) + (enabled ? " on" : " off"));
  return {};
}

Result<void> FakeShell::set_menu_checked(std::string_view id, bool checked) {
  bool found = false;
  {
    std::lock_guard lock(mutex_);
    for (shell::Submenu& m : menu_.menus) {
      // Only check items are searched: the id of a plain item ends in the error below.
      found = found || set_in<shell::CheckItem>(m.entries, id, [&](shell::CheckItem& i) { i.checked = checked; });
    }
  }
  if (!found) return std::unexpected("No check item " + std::string(id) + ".");
  note("check " + std::string(id) + (checked ? " on" : " off"));
  return {};
}

Result<std::optional<std::string>> FakeShell::popup(std::string_view label, const std::vector<shell::MenuEntry>& entries,
                                                    shell::LogicalPosition at) {
  // Tested before the queue is touched, so a refused popup uses up no scripted answer.
  if (!fake_window(label)) return std::unexpected(gone(std::string(label)));
  std::optional<std::string> chosen;
  {
    std::lock_guard lock(mutex_);
    if (!popup_answers_.empty()) {
      chosen = popup_answers_.front();
      popup_answers_.pop_front();
    }
  }
  note("popup " + std::string(label) + " " + std::to_string(entries.size()) + " at " + std::to_string(at.x) + "," +
       std::to_string(at.y) + " -> " + chosen.value_or("none"));
  return chosen;
}

Result<shell::DialogAnswer> FakeShell::message(const shell::MessageDialog& dialog) {
  shell::DialogAnswer answer;
  {
    std::lock_guard lock(mutex_);
    if (!message_answers_.empty()) {
      answer = message_answers_.front();
      message_answers_.pop_front();
    }
  }
  note("message " + dialog.title + ": " + dialog.message + " -> " +
       (answer ? std::to_string(*answer) : std::string("none")));
  return answer;
}

void FakeShell::message_then(const shell::MessageDialog& dialog, std::function<void(shell::DialogAnswer)> answered) {
  auto answer = message(dialog);
  // Queued even on the main thread, so `answered` does not run inside this call; a test has to run
  // the jobs to see it. The scripted answer, though, is already taken here.
  run_on_main([answered = std::move(answered), a = answer.value_or(std::nullopt)] { answered(a); });
}

Result<std::vector<std::filesystem::path>> FakeShell::open_panel(const shell::FilePanel& panel) {
  std::vector<std::filesystem::path> chosen;
  {
    std::lock_guard lock(mutex_);
    shown_panels_.push_back(panel);
    // The exchange clears the failure, so it hits one panel only. That panel is still recorded
    // above, but takes no scripted answer and leaves no log line.
    if (auto failure = std::exchange(panel_failure_, std::nullopt)) return std::unexpected(std::move(*failure));
    if (!open_answers_.empty()) {
      chosen = open_answers_.front();
      open_answers_.pop_front();
    }
  }
  note("open " + panel.title + " -> " + std::to_string(chosen.size()));
  return chosen;
}

// Does not look at the failure set by `fail_panel`, which stays in place for the next open or save
// panel.
Result<std::optional<std::filesystem::path>> FakeShell::folder_panel(const shell::FilePanel& panel) {
  std::optional<std::filesystem::path> chosen;
  {
    std::lock_guard lock(mutex_);
    shown_panels_.push_back(panel);
    if (!folder_answers_.empty()) {
      chosen = folder_answers_.front();
      folder_answers_.pop_front();
    }
  }
  note("folder " + panel.title + " -> " + (chosen ? chosen->string() : std::string("none")));
  return chosen;
}

std::vector<shell::FilePanel> FakeShell::shown_panels() const {
  std::lock_guard lock(mutex_);
  return shown_panels_;
}

Result<std::optional<std::filesystem::path>> FakeShell::save_panel(const shell::FilePanel& panel) {
  std::optional<std::filesystem::path> chosen;
  {
    std::lock_guard lock(mutex_);
    shown_panels_.push_back(panel);
    if (auto failure = std::exchange(panel_failure_, std::nullopt)) return std::unexpected(std::move(*failure));
    if (!save_answers_.empty()) {
      chosen = save_answers_.front();
      save_answers_.pop_front();
    }
  }
  note("save " + panel.title + " -> " + (chosen ? chosen->string() : std::string("none")));
  return chosen;
}

Result<std::vector<shell::Display>> FakeShell::displays() {
  std::lock_guard lock(mutex_);
  return displays_;
}

void FakeShell::exit(int status) {
  note("exit " + std::to_string(status));
  // On the main thread the hooks run before `exit` returns; from another thread they wait in the
  // queue.
  on_main([this, status] {
    auto event = run_event(shell::run_event::ExitRequested{status});
    // A hook that sets `held` calls the exit off: no `Exit` event follows and `run` goes on.
    if (std::get<shell::run_event::ExitRequested>(event).held) return;
    run_event(shell::run_event::Exit{status});
    // Locked only now because the hooks above may call the shell, which would deadlock on this
    // mutex. With the status stored last, `run` cannot end before the `Exit` hook is done.
    std::lock_guard lock(mutex_);
    exit_status_ = status;
  });
}

void FakeShell::restart() {
  // Has to precede the lock, as `note` takes the same mutex. The flag is all that changes: `run`
  // does not end.
  note("restart");
  std::lock_guard lock(mutex_);
  restarted_ = true;
}

// Queues even when called on the main thread, unlike `on_main`. Jobs run in the order they were
// queued.
void FakeShell::run_on_main(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
}

void FakeShell::on_main(std::function<void()> hook) {
  if (on_main_thread()) {
    hook();
  } else {
    run_on_main(std::move(hook));
  }
}

void FakeShell::answer_message(shell::DialogAnswer answer) {
  std::lock_guard lock(mutex_);
  message_answers_.push_back(answer);
}
void FakeShell::answer_open(std::vector<std::filesystem::path> paths) {
  std::lock_guard lock(mutex_);
  open_answers_.push_back(std::move(paths));
}
// An empty path is an answer too: it cancels one panel and keeps its place in the queue. After a
// path, an empty one and a second path, the second panel is the one cancelled.
void FakeShell::answer_save(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(mutex_);
  save_answers_.push_back(std::move(path));
}

void FakeShell::fail_panel(std::string text) {
  std::lock_guard lock(mutex_);
  panel_failure_ = std::move(text);
}
void FakeShell::answer_folder(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(mutex_);
  folder_answers_.push_back(std::move(path));
}
void FakeShell::answer_popup(std::optional<std::string> id) {
  std::lock_guard lock(mutex_);
  popup_answers_.push_back(std::move(id));
}
void FakeShell::set_displays(std::vector<shell::Display> displays) {
  std::lock_guard lock(mutex_);
  displays_ = std::move(displays);
}

std::shared_ptr<FakeShell::Call> FakeShell::invoke(std::string_view label, std::string_view name, json::Value args,
                                                   std::string body) {
  auto call = std::make_shared<Call>();
  const auto w = fake_window(label);
  // A label without a window is checked as if it showed the app's index page, so tests can call
  // from made-up labels. A window that fails or has no readable url counts as an empty page.
  const std::string page = w ? w->url().value_or("") : std::string(shell::app_origin) + "index.html";
  note("invoke " + std::string(label) + " " + std::string(name));
  shell::Invocation invocation{std::string(name), std::move(args), std::string(label), std::move(body),
                               shell::Resolver([call](shell::Answer answer) {
                                 std::lock_guard lock(call->mutex);
                                 call->answers.push_back(std::move(answer));
                                 call->changed.notify_all();
                               })};
  // Comes before the handler, so a refused call never reaches the host's commands.
  if (auto allowed = shell::check_call(context_.security.allowed, name, label, page); !allowed) {
    invocation.resolver.reject(allowed.error());
    return call;
  }
  if (shell::is_shell_command(name)) {
    // The window commands a granted page reaches: the fake window has no
    // frame to drag or zoom, and is never in full screen.
    invocation.resolver.resolve(name == shell::commands::in_full_screen ? json::Value(false) : json::Value());
    return call;
  }
  // A missing hook and a hook that returns false both end as an unknown command.
  if (!hooks().commands || !hooks().commands(invocation)) {
    invocation.resolver.reject(shell::unknown_command(name));
  }
  return call;
}

void FakeShell::window_event(std::string_view label, shell::WindowEvent event) {
  const auto w = fake_window(label);
  if (!w) return;
  // Goes through `close`, so the hook can hold the window open and it is destroyed otherwise.
  // Calling the hook directly would skip that.
  if (std::holds_alternative<shell::window_event::CloseRequested>(event)) {
    (void)w->close();
    return;
  }
  if (const auto* moved = std::get_if<shell::window_event::Moved>(&event)) {
    std::lock_guard lock(w->mutex_);
    // Stored before the hook runs, so a hook that asks for the position gets the new one. The lock
    // ends first, since that question takes it again.
    w->position_ = moved->position;
  }
  if (hooks().window_event) hooks().window_event(*w, event);
}

// Returns the event as the hook left it, which is how `exit` learns whether it was held.
shell::RunEvent FakeShell::run_event(shell::RunEvent event) {
  if (hooks().run_event) hooks().run_event(*this, event);
  return event;
}

void FakeShell::page_load(std::string_view label, shell::PageLoad load) {
  const auto w = fake_window(label);
  if (!w) return;
  // Set before the hook, so `url` already gives the new page there, and later calls through
  // `invoke` are checked against it.
  w->set_page(load.url);
  if (hooks().page_load) hooks().page_load(*w, load);
}

void FakeShell::choose_menu(std::string_view id, std::optional<std::string_view> in_front) {
  note("menu " + std::string(id));
  if (hooks().menu) hooks().menu(*this, id);
  if (!in_front) return;
  // Looked up after the shell's menu hook, so if that hook destroys the window, its own handler is
  // not called.
  const auto w = fake_window(*in_front);
  if (!w) return;
  std::function<void(shell::Window&, std::string_view)> handler;
  {
    std::lock_guard lock(w->mutex_);
    // Copied out so that it runs without the lock and may itself call `on_menu` or other window
    // methods.
    handler = w->menu_;
  }
  if (handler) handler(*w, id);
}

// Takes one job at a time and runs it unlocked, so a job can queue more, and those run in the same
// call. Two jobs of which the first queues a third give 3.
std::size_t FakeShell::run_main_jobs() {
  std::size_t ran = 0;
  while (true) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) return ran;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
    ++ran;
  }
}

// Takes the shell's mutex, so no caller may hold it.
void FakeShell::note(std::string line) {
  std::lock_guard lock(mutex_);
  log_.push_back(std::move(line));
}

std::vector<std::string> FakeShell::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void FakeShell::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

std::optional<int> FakeShell::exit_status() const {
  std::lock_guard lock(mutex_);
  return exit_status_;
}

bool FakeShell::restarted() const {
  std::lock_guard lock(mutex_);
  return restarted_;
}

}  // namespace vorn_test
