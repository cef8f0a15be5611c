// The cooperative operations of the music core (the MIDI input, instrument
// selection, the looper's steps) are C++ coroutines built from these parts:
//
// - `Task<T>`: one resumable step. Awaiting a sub-step runs it at once by
//   symmetric transfer and gives its result; steps return `std::expected` so a
//   failure ends the caller with `VORN_CO_TRY`.
// - `Mailbox<Effect, Answer>`: the two slots between a suspended body and its
//   driver: the effect posted and not yet taken, the answer handed in and not
//   yet taken. A stale entry in either slot is dropped by the next one.
// - `AwaitEffect`: one request; posts its effect on the first poll and takes
//   the answer when the driver next resumes it.
// - `Body<T, Effect, Answer>`: owns the outermost task and its mailbox; each
//   `resume` runs the body once, until it posts an effect or completes.
//
// Steps take their inputs by reference to the caller's named locals (or as
// trivial values): g++ 12 mishandles a temporary with a destructor that lives
// across a suspension inside one full expression. An awaited step finishes
// before its caller resumes, so the references stay valid.
//
// Each subsystem's `Operation::advance` wraps a `Body` and names its own
// effects, answers and outcomes. Everything runs on the driver's thread; the
// body is allocated when the operation starts (one coroutine frame per step,
// from the thread's frame lists: see frames.h).
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/src/invariant.h"
#include "core/src/operation/frames.h"
#include "core/src/operation/shared.h"

namespace vorn_core::operation {

template <class T>
class [[nodiscard]] Task {
 public:
  struct promise_type {
    std::optional<T> value;
    std::coroutine_handle<> continuation;

    static void* operator new(std::size_t size) { return frames::take(size); }
    static void operator delete(void* frame, std::size_t size) noexcept { frames::give(frame, size); }

    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct Final {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        if (auto c = h.promise().continuation) return c;
        return std::noop_coroutine();
      }
      void await_resume() noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
    template <class U>
    void return_value(U&& v) {
      value.emplace(std::forward<U>(v));
    }
    void unhandled_exception() noexcept { VORN_UNREACHABLE("a cooperative step threw"); }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Task(Task&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(o.handle_, nullptr);
    }
    return *this;
  }
  ~Task() {
    if (handle_) handle_.destroy();
  }

  // Awaiting a task runs it now and resumes the awaiter when it completes.
  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
    handle_.promise().continuation = awaiter;
    return handle_;
  }
  T await_resume() { return std::move(*handle_.promise().value); }

  Handle handle() const noexcept { return handle_; }
  bool done() const noexcept { return handle_.done(); }
  T take() { return std::move(*handle_.promise().value); }

 private:
  explicit Task(Handle h) noexcept : handle_(h) {}
  Handle handle_;
};

template <class Effect, class Answer>
struct Mailbox {
  std::optional<Answer> answer;  // handed in by the driver, not yet taken
  // Posted by the body, not yet taken: the effect in the waiting step's
  // awaiter, which stays in place until that step resumes.
  Effect* effect = nullptr;
  // The step that waits for `answer`; the driver resumes it.
  std::coroutine_handle<> waiting;
};

template <class Effect, class Answer>
class AwaitEffect {
 public:
  // An effect travels by moves from the step to the driver; these take it in
  // with one.
  AwaitEffect(Effect&& effect, Shared<Mailbox<Effect, Answer>> mailbox)
      : effect_(std::move(effect)), mailbox_(std::move(mailbox)) {}
  AwaitEffect(const Effect& effect, Shared<Mailbox<Effect, Answer>> mailbox)
      : effect_(effect), mailbox_(std::move(mailbox)) {}
  // One kind of effect, built in place: no whole effect moves in.
  template <class K>
    requires(!std::is_same_v<std::decay_t<K>, Effect> && std::is_constructible_v<Effect, K &&>)
  AwaitEffect(K&& kind, Shared<Mailbox<Effect, Answer>> mailbox)
      : effect_(std::forward<K>(kind)), mailbox_(std::move(mailbox)) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    auto box = mailbox_.use();
    box->effect = &effect_;
    box->waiting = h;
  }
  Answer await_resume() {
    auto box = mailbox_.use();
    VORN_INVARIANT(box->answer.has_value(), "a step resumed without its answer");
    Answer a = std::move(*box->answer);
    box->answer.reset();
    box->waiting = nullptr;
    return a;
  }

 private:
  Effect effect_;
  Shared<Mailbox<Effect, Answer>> mailbox_;
};

// What one `resume` of a body gives.
template <class Effect>
struct Posted {
  Effect effect;
};
struct Waiting {};
template <class T>
struct Completed {
  T value;
};

template <class T, class Effect, class Answer>
class Body {
 public:
  using Box = Mailbox<Effect, Answer>;
  using Step = std::variant<Posted<Effect>, Completed<T>, Waiting>;

  // `make` builds the outermost task over the mailbox it is given.
  template <class Make>
  explicit Body(Make&& make) : mailbox_(Shared<Box>::make()), task_(make(mailbox_)) {}
  // The same over a mailbox the driver made beforehand and lends to one body
  // at a time, emptied first: a body then makes nothing but its frames.
  template <class Make>
  Body(Shared<Box> mailbox, Make&& make) : mailbox_(emptied(std::move(mailbox))), task_(make(mailbox_)) {}

  const Shared<Box>& mailbox() const noexcept { return mailbox_; }
  bool finished() const noexcept { return finished_; }

  // Hands in the answer (dropping one never taken), runs the body once, and
  // gives the effect it posted, its result, or `Waiting` when it waits for an
  // answer that was not given or has already completed.
  Step resume(std::optional<Answer> answer) {
    if (Effect* const e = run(std::move(answer))) return Step(std::in_place_type<Posted<Effect>>, std::move(*e));
    if (completed_) {
      completed_ = false;
      return Completed<T>{task_.take()};
    }
    return Waiting{};
  }

  // `resume` for a driver that keeps its own record of the effect: the effect
  // posted stays in its step's awaiter, to be moved out once, until the body
  // next runs; none when the body waits or has just completed, and then
  // `take` gives the result once.
  Effect* run(std::optional<Answer> answer) {
    if (finished_) return nullptr;
    std::coroutine_handle<> next;
    {
      auto box = mailbox_.use();
      if (answer) box->answer = std::move(answer);
      if (box->waiting) {
        if (!box->answer) return nullptr;
        next = box->waiting;
      } else if (!started_) {
        next = task_.handle();
        started_ = true;
      } else {
        return nullptr;
      }
    }
    next.resume();
    if (task_.done()) {
      finished_ = true;
      completed_ = true;
      return nullptr;
    }
    return std::exchange(mailbox_.use()->effect, nullptr);
  }
  bool completed() const noexcept { return completed_; }
  T take() {
    VORN_INVARIANT(completed_, "a body's result taken twice or before it completed");
    completed_ = false;
    return task_.take();
  }

 private:
  static Shared<Box> emptied(Shared<Box> mailbox) {
    *mailbox.use() = Box{};
    return mailbox;
  }

  Shared<Box> mailbox_;
  Task<T> task_;
  bool started_ = false;
  bool finished_ = false;
  bool completed_ = false;  // finished, its result not yet taken
};

}  // namespace vorn_core::operation

// Unwraps a std::expected inside a cooperative step, or ends the step with its
// error.
#define VORN_CO_TRY(var, ...)                                                        \
  auto&& var##_vorn_co_try_ = (__VA_ARGS__);                                         \
  if (!var##_vorn_co_try_) co_return std::unexpected(std::move(var##_vorn_co_try_).error()); \
  auto var = *std::move(var##_vorn_co_try_)

// The same for a step without a value.
#define VORN_CO_CHECK(...)                                                      \
  do {                                                                          \
    auto&& vorn_co_check_ = (__VA_ARGS__);                                      \
    if (!vorn_co_check_) co_return std::unexpected(std::move(vorn_co_check_).error()); \
  } while (false)
