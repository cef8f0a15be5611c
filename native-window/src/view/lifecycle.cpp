/*
 * Wraps the host's lifecycle record in the view's own types: each member forwards to the shared
 * record and converts only enums and result variants on the way. The conversions rest on the two
 * sides using equal numbers, which is checked at compile time, so a cast is enough in either
 * direction. No state is kept here beyond the pointer to the host's handle; the rules for moving
 * between phases, and the locking, belong to the host's record.
 */
#include "native-window/src/view/lifecycle.h"

#include <initializer_list>
#include <type_traits>
#include <utility>

#include "native-audio/src/lifecycle/lifecycle.h"

namespace vorn_native_window::view::lifecycle {

namespace host = vorn_native_audio::lifecycle;

namespace {

// The phases, intents and choices are the host's numbers, so a cast carries
// them both ways.
template <class Own, class Host>
constexpr bool same_numbers(std::initializer_list<std::pair<Own, Host>> pairs) {
  // Compares each pair as plain numbers and stops at the first mismatch; being constexpr, it can
  // serve in the static assertions below, where a mismatch breaks the build.
  for (const auto& [own, h] : pairs) {
    if (static_cast<std::underlying_type_t<Own>>(own) != static_cast<std::underlying_type_t<Host>>(h)) return false;
  }
  return true;
}
// The header's `closing` and `ended` compare these numbers with `>=`: Draining (5) up to Failed
// (8) count as closing, Closed (7) and Failed (8) as ended. The pairs are listed by hand, so a
// phase added on either side needs a line here too, or the casts would carry it unchecked.
static_assert(same_numbers<Phase, host::Phase>({{Phase::Starting, host::Phase::Starting},
                                               {Phase::Ready, host::Phase::Ready},
                                               {Phase::Preparing, host::Phase::Preparing},
                                               {Phase::Saving, host::Phase::Saving},
                                               {Phase::Decision, host::Phase::Decision},
                                               {Phase::Draining, host::Phase::Draining},
                                               {Phase::Flushing, host::Phase::Flushing},
                                               {Phase::Closed, host::Phase::Closed},
                                               {Phase::Failed, host::Phase::Failed}}));
// The numbers also give the order of strength, from Window (0) to Restart (2), so both sides must
// agree on them and not just on the names.
static_assert(same_numbers<Intent, host::Intent>(
    {{Intent::Window, host::Intent::Window}, {Intent::Quit, host::Intent::Quit}, {Intent::Restart, host::Intent::Restart}}));
static_assert(same_numbers<CloseChoice, host::CloseChoice>({{CloseChoice::Retry, host::CloseChoice::Retry},
                                                           {CloseChoice::Discard, host::CloseChoice::Discard},
                                                           {CloseChoice::KeepOpen, host::CloseChoice::KeepOpen}}));

Phase own(host::Phase phase) noexcept { return static_cast<Phase>(phase); }
Intent own(host::Intent intent) noexcept { return static_cast<Intent>(intent); }
host::Phase host_phase(Phase phase) noexcept { return static_cast<host::Phase>(phase); }
host::Intent host_intent(Intent intent) noexcept { return static_cast<host::Intent>(intent); }

// Rebuilds whichever alternative the host answered with. The last branch takes what the first two
// do not, which is Closing; a further alternative needs its own branch above it, or it would be
// reported as Closing whenever it has an `intent`.
Requested own(const host::Requested& r) {
  return std::visit(
      [](const auto& v) -> Requested {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, host::requested::Accepted>) {
          return requested::Accepted{.request = v.request, .intent = own(v.intent)};
        } else if constexpr (std::is_same_v<V, host::requested::Pending>) {
          return requested::Pending{.intent = own(v.intent)};
        } else {
          return requested::Closing{.intent = own(v.intent)};
        }
      },
      r);
}

// Works like the conversion above: Retry carries a request number, Discard the intent, and
// KeepOpen nothing, so it is the final branch and reads no field of `v`.
Decided own(const host::Decided& d) {
  return std::visit(
      [](const auto& v) -> Decided {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, host::decided::Retry>) {
          return decided::Retry{.request = v.request};
        } else if constexpr (std::is_same_v<V, host::decided::Discard>) {
          return decided::Discard{.intent = own(v.intent)};
        } else {
          return decided::KeepOpen{};
        }
      },
      d);
}

}  // namespace

// Asks the host for the text, so the names are kept in one place and match the host's own.
const char* name(Phase phase) noexcept { return host::name(host_phase(phase)); }

Lifecycle Lifecycle::starting() { return Lifecycle(host::Lifecycle::starting()); }
Lifecycle Lifecycle::make() { return Lifecycle(host::Lifecycle::make()); }
// Copies the host's handle, not the record behind it: a change made through this door is seen by
// the other holders of that record. Copies of this object share the one handle through `shared_`.
Lifecycle::Lifecycle(const host::Lifecycle& shared) : shared_(std::make_shared<host::Lifecycle>(shared)) {}

Phase Lifecycle::phase() const noexcept { return own(shared_->phase()); }
bool Lifecycle::opened() { return shared_->opened(); }
Requested Lifecycle::request_close(Intent intent) { return own(shared_->request_close(host_intent(intent))); }
std::optional<std::uint32_t> Lifecycle::close_request() const { return shared_->close_request(); }
bool Lifecycle::frontend_acknowledged(std::uint32_t request) { return shared_->frontend_acknowledged(request); }
bool Lifecycle::frontend_timed_out(std::uint32_t request, std::chrono::nanoseconds timeout) {
  return shared_->frontend_timed_out(request, timeout);
}
bool Lifecycle::frontend_flushed(std::uint32_t request) { return shared_->frontend_flushed(request); }
// `expected` goes to the host with the request, so the host can compare it with the phase; the
// result is passed back as it is.
bool Lifecycle::save_failed(std::uint32_t request, Phase expected) {
  return shared_->save_failed(request, host_phase(expected));
}
// Only a success is converted. An error from the host is moved on unchanged, and `*decided` is
// read only after the check, since it holds no value on failure.
vorn_base::Result<Decided> Lifecycle::decide(CloseChoice choice) {
  auto decided = shared_->decide(static_cast<host::CloseChoice>(choice));
  if (!decided) return std::unexpected(std::move(decided).error());
  return own(*decided);
}
std::optional<Intent> Lifecycle::allow(std::uint32_t request) {
  // An empty answer stays empty; it must not become `Window`, which is the intent numbered 0.
  const auto intent = shared_->allow(request);
  if (!intent) return std::nullopt;
  return own(*intent);
}
void Lifecycle::close() { shared_->close(); }
bool Lifecycle::discard_unsaved() { return shared_->discard_unsaved(); }
bool Lifecycle::flushing() { return shared_->flushing(); }
bool Lifecycle::closed() { return shared_->closed(); }
void Lifecycle::fail() { shared_->fail(); }
Intent Lifecycle::intent() const { return own(shared_->intent()); }
bool Lifecycle::discarded() const { return shared_->discarded(); }
std::uint64_t Lifecycle::cut_output() noexcept { return shared_->cut_output(); }
std::uint64_t Lifecycle::resume_output_after(std::uint64_t now_ns) noexcept {
  return shared_->resume_output_after(now_ns);
}
std::uint64_t Lifecycle::cuts() const noexcept { return shared_->cuts(); }
void Lifecycle::set_request_for_test(std::uint32_t request) { shared_->set_request_for_test(request); }

}  // namespace vorn_native_window::view::lifecycle
