/*
 * Runs instrument commands as coroutines that do no outside work themselves: each posts an Effect,
 * suspends, and goes on with the Reply it is given. Selection::start wraps execute in an
 * Operation, and Operation::advance carries replies in and effects or the final result out. All
 * operations of one Selection share a State with the pending selection and its generation, the
 * follow flag and the disposed flag. A newer select therefore makes an older one stop at its next
 * generation check. catalog_reply answers the few effects that need only the catalog.
 */
#include "core/src/instrument_selection/selection.h"

#include <array>
#include <cmath>

namespace vorn_core::instrument_selection {

using operation::Shared;
using operation::Task;

namespace {

template <class T>
using Step_ = std::expected<T, Failure>;
using Done = std::expected<void, Failure>;

// execute takes this by value, so its coroutine frame keeps the shared handles alive while the
// steps borrow them by reference.
struct Worker {
  Shared<State> state;
  Shared<Catalog> catalog;
  std::uint32_t tracks;
  Shared<Mailbox> mailbox;
};

// The order matters: select_steps stores the answers by position and passes them to SaveSound in
// this sequence.
constexpr std::array<SoundKind, 4> sound_kinds{SoundKind::Attack, SoundKind::Release, SoundKind::Brightness,
                                               SoundKind::Reverb};

// Texts are made outside the coroutines: g++ 12 cannot keep a string
// literal's array in a coroutine frame.
std::string loading_text() { return "Loading piano…"; }
std::string failed_load_text() { return "Piano could not load. Select it again to retry."; }

std::unexpected<Failure> invalid() { return std::unexpected(Failure::InvalidReply); }

FieldValue number(double v) { return FieldValue(v); }

// True while this selection is still the latest unfinished one. The state guard ends with the
// call, so it is not held across a suspension; callers must ask again after awaiting, since
// another select may have started meanwhile.
bool current(Worker& w, std::uint64_t generation) {
  auto s = w.state.use();
  return s->pending && s->pending->second == generation;
}

// A value that is not a number, or is NaN, equals nothing here.
bool number_equals(const FieldValue& v, double n) {
  const double* x = v.as_number();
  return x && *x == n;
}

// The steps take their inputs by reference to the caller's named locals: g++
// 12 mishandles temporaries that live across a suspension. Each awaits its
// request itself, so one effect costs one step's frame.
#define VORN_ASK(reply, effect)                  \
  AwaitEffect await_(std::move(effect), w.mailbox); \
  Reply reply = co_await await_

// The reply's type must fit the effect. Any other type ends the step with InvalidReply instead of
// being read as a default.
Task<Done> unit(Worker& w, Effect& effect) {
  VORN_ASK(r, effect);
  if (std::holds_alternative<reply::Unit>(r)) co_return Done{};
  co_return invalid();
}

Task<Step_<bool>> boolean(Worker& w, Effect& effect) {
  VORN_ASK(r, effect);
  if (auto* b = std::get_if<reply::Bool>(&r)) co_return b->value;
  co_return invalid();
}

Task<Step_<FieldValue>> value(Worker& w, Effect& effect) {
  VORN_ASK(r, effect);
  if (auto* v = std::get_if<reply::Value>(&r)) co_return std::move(v->value);
  co_return invalid();
}

// Any reply but a text gives no text; never a wrong reply.
Task<std::optional<std::string>> text(Worker& w, Effect& effect) {
  VORN_ASK(r, effect);
  if (auto* t = std::get_if<reply::Text>(&r)) co_return std::move(t->value);
  co_return std::nullopt;
}

// Nothing is a successful answer meaning "no text", distinct from a reply of the wrong type, which
// fails.
Task<Step_<std::optional<std::string>>> optional(Worker& w, Effect& effect) {
  VORN_ASK(r, effect);
  if (std::holds_alternative<reply::Nothing>(r)) co_return std::optional<std::string>();
  if (auto* t = std::get_if<reply::MaybeText>(&r)) co_return std::move(t->value);
  co_return invalid();
}

// The bounds are passed on as they came, number or not; callers decide how to treat them.
Task<Step_<std::pair<FieldValue, FieldValue>>> range(Worker& w) {
  Effect e = AskLoadRange{};
  VORN_ASK(r, e);
  if (auto* g = std::get_if<reply::Range>(&r)) co_return std::make_pair(std::move(g->low), std::move(g->high));
  co_return invalid();
}

// Posts the effects strictly one after another, each waiting for the reply to the one before. The
// caller owns the vector and must keep it alive until this finishes.
Task<Done> units(Worker& w, std::vector<Effect>& effects) {
  for (Effect& e : effects) VORN_CO_CHECK(co_await unit(w, e));
  co_return Done{};
}

Task<Step_<bool>> uses_samples(Worker& w) {
  Effect active = AskActive{};
  std::optional<std::string> id = co_await text(w, active);
  if (!id) co_return invalid();
  Effect e = AskUsesSamples{std::move(*id)};
  co_return co_await boolean(w, e);
}

// Writes the id to the tracks that have no instrument of their own, except the armed one. Such
// tracks otherwise resolve to the active instrument, as in track(), and would change with the
// player's choice. With 4 tracks, track 1 armed and track 2 already set, tracks 0 and 3 are
// written.
Task<Done> keep(Worker& w, const std::string& id) {
  Effect looper = AskLooper{Purpose::Keeping};
  VORN_CO_TRY(allowed, co_await boolean(w, looper));
  if (!allowed) co_return Done{};
  for (std::uint32_t n = 0; n < w.tracks; ++n) {
    const double track = static_cast<double>(n);
    // Asked again for each track, because the armed track can change while the coroutine is
    // suspended.
    Effect armed = AskArmedTrack{Purpose::Keeping};
    VORN_CO_TRY(a, co_await value(w, armed));
    if (number_equals(a, track)) continue;
    Effect ask_track = AskTrackInstrument{number(track)};
    VORN_CO_TRY(own, co_await optional(w, ask_track));
    if (own) continue;
    Effect set = SetTrackInstrument{id, number(track)};
    VORN_CO_CHECK(co_await unit(w, set));
  }
  co_return Done{};
}

// The track's own instrument wins if it has a non-empty one; otherwise, or when the looper is not
// allowed, the active instrument is the answer.
Task<Step_<std::optional<std::string>>> track(Worker& w, FieldValue& which) {
  Effect looper = AskLooper{Purpose::Tracking};
  VORN_CO_TRY(allowed, co_await boolean(w, looper));
  if (allowed) {
    Effect ask_track = AskTrackInstrument{which};
    VORN_CO_TRY(own, co_await optional(w, ask_track));
    if (own && !own->empty()) co_return std::move(own);
  }
  Effect active = AskActive{};
  co_return co_await text(w, active);
}

Task<Step_<std::optional<std::string>>> armed(Worker& w) {
  Effect looper = AskLooper{Purpose::Tracking};
  VORN_CO_TRY(allowed, co_await boolean(w, looper));
  // No looper gives an empty answer rather than a failure, which settle takes as nothing to do.
  if (!allowed) co_return std::optional<std::string>();
  Effect ask_armed = AskArmedTrack{Purpose::Tracking};
  VORN_CO_TRY(a, co_await value(w, ask_armed));
  Effect ask_track = AskTrackInstrument{std::move(a)};
  co_return co_await optional(w, ask_track);
}

// The body of a selection: hand over from the old instrument, choose the new one, update the armed
// track and the display, then load samples if needed. It returns false when a newer selection has
// taken over. Steps already done are not undone; the newer run carries on from there.
Task<Step_<bool>> select_steps(Worker& w, const std::string& id, std::uint64_t g) {
  Effect looper = AskLooper{Purpose::Selecting};
  VORN_CO_TRY(allowed, co_await boolean(w, looper));
  Effect refresh = Refresh{};
  VORN_CO_CHECK(co_await unit(w, refresh));
  if (!current(w, g)) co_return false;
  Effect ask_current = AskCurrent{};
  std::optional<std::string> now = co_await text(w, ask_current);
  if (!now) co_return invalid();
  // Selecting the current instrument again skips the handover and the sound swap, but still goes
  // through everything below, so a failed load can be retried.
  if (*now != id) {
    Effect release = ReleasePlayer{};
    VORN_CO_CHECK(co_await unit(w, release));
    // Asked afresh rather than reusing the earlier answer, since the current instrument may have
    // changed while the release was awaited.
    Effect ask_previous = AskCurrent{};
    std::optional<std::string> previous = co_await text(w, ask_previous);
    if (!previous) co_return invalid();
    // Runs before Choose, so that the other tracks are tied to the outgoing instrument before the
    // player's choice moves on.
    VORN_CO_CHECK(co_await keep(w, *previous));
    std::vector<Effect> handover{Refresh{}, HandoverBegin{}, HandoverReady{}};
    VORN_CO_CHECK(co_await units(w, handover));
    // The outgoing instrument's sound is saved, the incoming one's applied.
    std::array<FieldValue, 4> sound;
    // All four values are read and saved before any is applied; mixing the two loops could store
    // incoming values as the outgoing instrument's sound.
    for (std::size_t k = 0; k < sound_kinds.size(); ++k) {
      Effect e = AskSound{sound_kinds[k]};
      VORN_CO_TRY(v, co_await value(w, e));
      sound[k] = std::move(v);
    }
    Effect save = SaveSound{std::move(sound[0]), std::move(sound[1]), std::move(sound[2]), std::move(sound[3])};
    VORN_CO_CHECK(co_await unit(w, save));
    Effect stored = AskStoredSound{id};
    VORN_CO_TRY(has_stored, co_await boolean(w, stored));
    // Defaults are loaded only if nothing is stored for this id, so a stored sound takes
    // precedence.
    if (!has_stored) {
      Effect load = LoadDefaultSound{id};
      VORN_CO_CHECK(co_await unit(w, load));
    }
    for (const SoundKind kind : sound_kinds) {
      Effect incoming = AskIncomingSound{kind};
      VORN_CO_TRY(v, co_await value(w, incoming));
      Effect apply = ApplySound{std::move(v), kind};
      VORN_CO_CHECK(co_await unit(w, apply));
    }
  }
  Effect choose = Choose{id};
  VORN_CO_CHECK(co_await unit(w, choose));
  if (!current(w, g)) co_return false;
  if (allowed) {
    Effect ask_armed = AskArmedTrack{Purpose::Selecting};
    VORN_CO_TRY(a, co_await value(w, ask_armed));
    Effect ask_track = AskTrackInstrument{std::move(a)};
    VORN_CO_TRY(own, co_await optional(w, ask_track));
    // The armed track follows the player's choice. The write is skipped when it already has this
    // id.
    if (!(own && *own == id)) {
      // The first answer was moved into the track question, and the armed track may have changed
      // since, so it is fetched again.
      Effect ask_again = AskArmedTrack{Purpose::Selecting};
      VORN_CO_TRY(a2, co_await value(w, ask_again));
      Effect set = SetTrackInstrument{id, std::move(a2)};
      VORN_CO_CHECK(co_await unit(w, set));
    }
    if (!current(w, g)) co_return false;
  }
  Effect ask_name = AskName{id};
  std::optional<std::string> shown_name = co_await text(w, ask_name);
  if (!shown_name) co_return invalid();
  Effect show = ShowName{std::move(*shown_name)};
  VORN_CO_CHECK(co_await unit(w, show));
  if (!current(w, g)) co_return false;
  // These five run in this order without a generation check between them; a newer selection is
  // noticed only after the last.
  std::vector<Effect> applied{ApplyMixer{id}, ApplyMinimumRelease{}, SettingsChanged{}, ChoiceApplied{},
                              TracksChanged{}};
  VORN_CO_CHECK(co_await units(w, applied));
  if (!current(w, g)) co_return false;
  // This asks about whichever instrument is active by now, not directly about id.
  VORN_CO_TRY(samples, co_await uses_samples(w));
  // Without samples there is nothing to load: the status is cleared and the selection succeeds.
  if (!samples) {
    if (!current(w, g)) co_return false;
    Effect clear = ShowStatus{std::string()};
    VORN_CO_CHECK(co_await unit(w, clear));
    co_return true;
  }
  Effect loading = ShowStatus{loading_text()};
  VORN_CO_CHECK(co_await unit(w, loading));
  VORN_CO_TRY(span, co_await range(w));
  Effect ask_base = AskLoadBase{};
  VORN_CO_TRY(base_value, co_await value(w, ask_base));
  const double* b = base_value.as_number();
  // A base that is missing, not a number or NaN counts as 0.
  const double base = b && !std::isnan(*b) && *b != 0.0 ? *b : 0.0;
  Effect start = StartLoading{};
  VORN_CO_TRY(ok1, co_await boolean(w, start));
  bool ok2 = false;
  if (ok1) {
    const double* lo = span.first.as_number();
    const double* hi = span.second.as_number();
    const double nan = std::nan("");
    const double low = lo ? *lo : nan;
    // The piano's samples reach at least 81 keys above the base.
    const double high = !hi || std::isnan(*hi) ? nan : std::max(base + 81.0, *hi);
    Effect load = LoadRange{number(low), number(high)};
    VORN_CO_TRY(loaded, co_await boolean(w, load));
    ok2 = loaded;
  }
  // A superseded run leaves the status line to the newer selection but still reports how its own
  // load went.
  if (!current(w, g)) co_return ok1 && ok2;
  // An empty text removes the loading message after success.
  Effect status = ShowStatus{ok1 && ok2 ? std::string() : failed_load_text()};
  VORN_CO_CHECK(co_await unit(w, status));
  co_return ok1 && ok2;
}

// Registers the selection as pending under a new generation, runs the steps and then withdraws the
// registration.
Task<Result> select(Worker& w, const std::string& id) {
  std::uint64_t g = 0;
  {
    auto s = w.state.use();
    // Generation and pending entry change under one guard, and the block ends before the co_await
    // so the guard is not held while suspended.
    g = ++s->generation;
    s->pending = std::make_pair(id, g);
  }
  Step_<bool> result = co_await select_steps(w, id, g);
  // Clears only its own entry; a newer selection's entry must survive, or that run would believe
  // itself superseded. This comes before the error test, so a failed selection is withdrawn too.
  if (current(w, g)) w.state.use()->pending.reset();
  if (!result) co_return std::unexpected(result.error());
  co_return outcome::Bool{*result};
}

// Gives one track its own instrument. A looper that is not allowed, an unknown id or a failed load
// yields false as a normal outcome, while Failure is kept for unusable replies and disposal.
Task<Result> set_track(Worker& w, const std::string& id, FieldValue& which) {
  Effect looper = AskLooper{Purpose::Tracking};
  VORN_CO_TRY(allowed, co_await boolean(w, looper));
  if (!allowed) co_return outcome::Bool{false};
  Effect known = AskKnown{id};
  VORN_CO_TRY(is_known, co_await boolean(w, known));
  if (!is_known) co_return outcome::Bool{false};
  Effect ask_armed = AskArmedTrack{Purpose::Tracking};
  VORN_CO_TRY(a, co_await value(w, ask_armed));
  const double* armed_track = a.as_number();
  const double* wanted = which.as_number();
  // The armed track plays the player's instrument: the player selects it.
  if (armed_track && wanted && *armed_track == *wanted) co_return outcome::Switch{id};
  Effect set = SetTrackInstrument{id, which};
  VORN_CO_CHECK(co_await unit(w, set));
  Effect changed = TracksChanged{};
  VORN_CO_CHECK(co_await unit(w, changed));
  VORN_CO_TRY(span, co_await range(w));
  Effect start = StartLoading{};
  VORN_CO_TRY(ok1, co_await boolean(w, start));
  bool ok2 = false;
  if (ok1) {
    // The range goes on exactly as received, without the widening to base + 81 that select_steps
    // does.
    Effect load = LoadRange{std::move(span.first), std::move(span.second)};
    VORN_CO_TRY(loaded, co_await boolean(w, load));
    ok2 = loaded;
  }
  if (ok1 && ok2) co_return outcome::Bool{true};
  Effect status = ShowStatus{failed_load_text()};
  VORN_CO_CHECK(co_await unit(w, status));
  co_return outcome::Bool{false};
}

// Merges repeated requests: while the flag is set, further Follow commands finish at once without
// posting anything. The flag is set before the effect goes out, so a request arriving during the
// wait is merged as well.
Task<Result> follow(Worker& w) {
  {
    auto s = w.state.use();
    if (s->follow) co_return outcome::Done{};
    s->follow = true;
  }
  Effect pending = FollowPending{};
  Done posted = co_await unit(w, pending);
  if (!posted) {
    // Without this reset a failed post would leave the flag set, and later Follow commands would
    // do nothing until a settle.
    w.state.use()->follow = false;
    co_return std::unexpected(posted.error());
  }
  co_return outcome::Done{};
}

Task<Result> settle(Worker& w) {
  // Cleared before the first question, so a Follow that arrives while this one is suspended posts
  // anew and is not lost.
  w.state.use()->follow = false;
  VORN_CO_TRY(own, co_await armed(w));
  // Ends without a switch when the armed track has no instrument, already matches the active one,
  // or names an id that is not known.
  if (!own || own->empty()) co_return outcome::Done{};
  Effect active = AskActive{};
  std::optional<std::string> now = co_await text(w, active);
  if (!now) co_return invalid();
  if (*now == *own) co_return outcome::Done{};
  Effect known = AskKnown{*own};
  VORN_CO_TRY(is_known, co_await boolean(w, known));
  if (is_known) co_return outcome::Switch{std::move(*own)};
  co_return outcome::Done{};
}

// Both parameters are taken by value and so live in the coroutine frame; the steps hold references
// into the command across their suspensions.
Task<Result> execute(Worker w, Command command) {
  if (auto* s = std::get_if<Select>(&command)) co_return co_await select(w, s->id);
  if (auto* s = std::get_if<SetTrack>(&command)) co_return co_await set_track(w, s->id, s->track);
  if (auto* t = std::get_if<Track>(&command)) {
    VORN_CO_TRY(id, co_await track(w, t->track));
    // track() passes a non-text reply to AskActive on as an empty optional, and here it becomes a
    // failure.
    if (!id) co_return invalid();
    co_return outcome::Text{std::move(*id)};
  }
  if (auto* k = std::get_if<Keep>(&command)) {
    VORN_CO_CHECK(co_await keep(w, k->id));
    co_return outcome::Done{};
  }
  if (std::holds_alternative<Follow>(command)) co_return co_await follow(w);
  co_return co_await settle(w);
}

const VoicePolicy* find(const Catalog& c, const std::string& id) {
  for (const auto& p : c.policies)
    if (p.id == id) return &p;
  return nullptr;
}

// Gives null if neither the id nor the fallback is in the catalog.
const VoicePolicy* find_or_fallback(const Catalog& c, const std::string& id) {
  if (const auto* p = find(c, id)) return p;
  return find(c, c.fallback);
}

#undef VORN_ASK

}  // namespace

const char* name(const Effect& effect) noexcept {
  // The names are picked by variant index, so their order must match the alternatives of Effect;
  // adding or moving one there means changing this list too.
  static constexpr std::array<const char*, 32> names{
      "AskLooper",       "AskArmedTrack",    "AskTrackInstrument", "SetTrackInstrument", "Refresh",
      "AskCurrent",      "AskActive",        "ReleasePlayer",      "HandoverBegin",      "HandoverReady",
      "AskSound",        "SaveSound",        "AskStoredSound",     "LoadDefaultSound",   "AskIncomingSound",
      "ApplySound",      "Choose",           "AskName",            "AskUsesSamples",     "AskKnown",
      "ShowName",        "ApplyMixer",       "ApplyMinimumRelease", "SettingsChanged",   "ChoiceApplied",
      "TracksChanged",   "ShowStatus",       "AskLoadRange",       "AskLoadBase",        "StartLoading",
      "LoadRange",       "FollowPending"};
  return names[effect.index()];
}

const char* text_form(Failure failure) noexcept {
  return failure == Failure::Disposed ? "Disposed" : "InvalidReply";
}

// Moves the operation on to its next effect or its end. Once it has finished, further calls return
// a default Step and do not resume the body.
Step Operation::advance(std::optional<Reply> reply) {
  Step step;
  if (finished_) return step;
  // Checked before resuming, so after dispose() the reply is dropped and the coroutine runs no
  // further.
  if (state_.use()->disposed) {
    finished_ = true;
    step.kind = Step::Kind::Failed;
    step.failure = Failure::Disposed;
    return step;
  }
  auto r = body_.resume(std::move(reply));
  // A posted effect leaves the operation open for the next reply; a completed body closes it,
  // whether with an outcome or a failure.
  if (auto* p = std::get_if<operation::Posted<Effect>>(&r)) {
    step.kind = Step::Kind::Effect;
    step.effect.emplace(std::move(p->effect));
  } else if (auto* c = std::get_if<operation::Completed<Result>>(&r)) {
    finished_ = true;
    if (c->value) {
      step.kind = Step::Kind::Finished;
      step.outcome.emplace(std::move(*c->value));
    } else {
      step.kind = Step::Kind::Failed;
      step.failure = c->value.error();
    }
  }
  return step;
}

// A track count of 0 is raised to 1.
Selection::Selection(std::uint32_t tracks, Catalog catalog)
    : state_(Shared<State>::make()), catalog_(Shared<Catalog>::make(std::move(catalog))), tracks_(tracks ? tracks : 1) {}

Operation Selection::start(Command command) const {
  // The operation gets its own handles to the state and catalog, so it does not refer back to this
  // Selection, yet it still sees newer generations and disposal.
  Shared<State> state = state_;
  Shared<Catalog> catalog = catalog_;
  const std::uint32_t tracks = tracks_;
  return Operation(operation::Body<Result, Effect, Reply>([&](const Shared<Mailbox>& mailbox) {
                     return execute(Worker{std::move(state), std::move(catalog), tracks, mailbox},
                                    std::move(command));
                   }),
                   state_);
}

// Answers an effect from the catalog alone; an empty result means the reply has to come from
// elsewhere. Names and sample use fall back to the catalog's fallback entry for an unknown id,
// whereas AskKnown needs an exact match and answers false.
std::optional<Reply> Selection::catalog_reply(const Effect& effect) const {
  auto c = catalog_.use();
  if (const auto* e = std::get_if<AskName>(&effect)) {
    if (const auto* p = find_or_fallback(*c, e->id)) return reply::Text{p->name};
    return std::nullopt;
  }
  if (const auto* e = std::get_if<AskUsesSamples>(&effect)) {
    if (const auto* p = find_or_fallback(*c, e->id)) return reply::Bool{p->uses_samples};
    return std::nullopt;
  }
  if (const auto* e = std::get_if<AskKnown>(&effect)) return reply::Bool{find(*c, e->id) != nullptr};
  return std::nullopt;
}

// Only sets flags and resumes nothing: a running operation fails with Disposed at its next
// advance.
void Selection::dispose() {
  auto s = state_.use();
  s->disposed = true;
  s->follow = false;
}

}  // namespace vorn_core::instrument_selection
