// Every thread of a render flushes denormals while it renders: the audio
// thread inside the block cycle and every helper. The mixer gates anything
// below 1e-10 to silence, so the output cannot show a subnormal product; a
// timer signal samples each thread's floating-point control word instead,
// from the context the signal interrupted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio-render/src/input/input.h"
#include "audio-render/src/renderer/renderer.h"
#include "base/src/denormals.h"
#include "dsp/engine/src/engine.h"
#include "test-support/src/engine/engine_voices.h"

namespace vorn_audio_render {
namespace {

namespace et = vorn_dsp::engine_test;

std::atomic<bool> rendering{false};
// Read in the handler in place of a system call, which the real-time sanitizer
// would stop there.
thread_local bool on_the_caller = false;
struct Count {
  std::atomic<int> samples{0};
  std::atomic<int> unflushed{0};
};
Count on_caller, on_helpers;

void sample(int, siginfo_t*, void* context) {
  if (!rendering.load(std::memory_order_relaxed)) return;
  const auto* uc = static_cast<const ucontext_t*>(context);
  const std::uint32_t mxcsr = uc->uc_mcontext.fpregs->mxcsr;
  Count& c = on_the_caller ? on_caller : on_helpers;
  c.samples.fetch_add(1, std::memory_order_relaxed);
  if ((mxcsr & vorn_base::denormals::flush_bits) != vorn_base::denormals::flush_bits)
    c.unflushed.fetch_add(1, std::memory_order_relaxed);
}

// The ids of this process's threads whose name starts with `prefix`.
std::vector<pid_t> threads_named(const std::string& prefix) {
  std::vector<pid_t> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name.starts_with(prefix)) out.push_back(static_cast<pid_t>(std::stol(task.path().filename().string())));
  }
  return out;
}

// A timer that signals one thread every 97 µs.
struct Sampler {
  explicit Sampler(pid_t thread) {
    sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = SIGUSR1;
    ev._sigev_un._tid = thread;
    ok = timer_create(CLOCK_MONOTONIC, &ev, &timer) == 0;
    const itimerspec every{{0, 97'000}, {0, 97'000}};
    ok = ok && timer_settime(timer, 0, &every, nullptr) == 0;
  }
  ~Sampler() {
    if (ok) timer_delete(timer);
  }
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;
  timer_t timer{};
  bool ok = false;
};

TEST(OutputFlush, TheAudioThreadAndEveryHelperFlushWhileRendering) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer delivers signals late, with the context of another moment";
#endif
  struct sigaction action{};
  action.sa_sigaction = &sample;
  action.sa_flags = SA_SIGINFO;  // not restarted: semaphore waits see EINTR and wait again
  sigemptyset(&action.sa_mask);
  struct sigaction previous{};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  auto p = Renderer::prepare(48000, 0, true, true, {}, offline_noise);
  ASSERT_TRUE(p) << p.error();
  Renderer& r = p->renderer;
  for (std::uint64_t k = 0; k < et::fixture_tracks; ++k) ASSERT_TRUE(r.mixer().activate(k, et::plain_bus));
  r.install_workers(track_workers::TrackWorkers::start(3, true, 48000));
  for (std::uint32_t i = 0; i < 96; ++i)
    et::start_sine(r.engine(), i + 1, 40.0 + i % 36, r.engine().now(), i % et::fixture_tracks, et::plain_bus, 0.01);

  const std::vector<pid_t> helpers = threads_named("vorn-render-");
  ASSERT_EQ(helpers.size(), 3u);
  std::vector<pid_t> sampled = helpers;
  on_the_caller = true;
  sampled.push_back(static_cast<pid_t>(syscall(SYS_gettid)));
  std::vector<std::unique_ptr<Sampler>> timers;
  for (const pid_t t : sampled) {
    timers.push_back(std::make_unique<Sampler>(t));
    ASSERT_TRUE(timers.back()->ok);
  }

  std::vector<float> buffer(2 * vorn_base::ProcessSpec::engine_block);
  const input::InputBuses none;
  const std::uint32_t before = vorn_base::denormals::control_word();
  for (int call = 0; call < 40; ++call) {
    rendering.store(true);
    r.output_inner(std::span(buffer), 2, none, true, true, true);
    rendering.store(false);
  }
  timers.clear();
  on_the_caller = false;
  ASSERT_EQ(sigaction(SIGUSR1, &previous, nullptr), 0);

  EXPECT_EQ(p->port.shared()->fault(), 0u);
  EXPECT_GT(p->port.shared()->track_blocks.load(), 0u);
  EXPECT_GT(on_caller.samples.load(), 100);
  EXPECT_GT(on_helpers.samples.load(), 300);
  EXPECT_EQ(on_helpers.unflushed.load(), 0) << "of " << on_helpers.samples.load();
  // The flag is raised just outside the call: the few samples that land on
  // the instructions between it and the guard read the caller's own word.
  EXPECT_LT(on_caller.unflushed.load() * 100, on_caller.samples.load()) << "of " << on_caller.samples.load();
  EXPECT_EQ(vorn_base::denormals::control_word(), before);
}

}  // namespace
}  // namespace vorn_audio_render
