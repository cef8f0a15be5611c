#include "audio-render/src/track_workers/track_workers.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio-render/tests/track_workers/workers_support.h"
#include "base/src/realtime.h"
#include "test-support/src/alloc_guard.h"

namespace vorn_audio_render::track_workers {
namespace {

using test::FakeWorkgroup;
using test::Recorder;

TEST(TrackWorkers, SharesSplitConsecutivelyWithTheCallerFirst) {
  struct Case {
    std::size_t n, a;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {10, 3, {3, 3, 2, 2}}, {7, 2, {3, 2, 2}}, {8, 7, {1, 1, 1, 1, 1, 1, 1, 1}}, {5, 1, {3, 2}}, {96, 7, std::vector<std::size_t>(8, 12)},
  };
  for (const Case& c : cases) {
    std::vector<std::size_t> sizes;
    std::size_t next = 0;
    for (std::size_t i = 0; i <= c.a; ++i) {
      const Share s = share_of(c.n, c.a, i);
      EXPECT_EQ(s.begin, next) << c.n << " on " << c.a << ", share " << i;
      sizes.push_back(s.end - s.begin);
      next = s.end;
    }
    EXPECT_EQ(next, c.n);
    EXPECT_EQ(sizes, c.sizes) << c.n << " on " << c.a;
  }

  // On a pool: 10 jobs on 3 helpers run as 3 on the caller, then 3, 2 and 2,
  // each share on one thread; the result counts the shares helpers ran.
  TrackWorkers workers = TrackWorkers::start(3, true, 48000);
  ASSERT_EQ(workers.helper_count(), 3u);
  const auto caller = std::this_thread::get_id();
  for (int round = 0; round < 50; ++round) {
    Recorder r(10);
    const std::size_t by_helpers = workers.run(r, 10);
    std::size_t on_helpers = 0;
    std::set<std::thread::id> helpers;
    for (const auto& [b, e] : {std::pair{0, 3}, {3, 6}, {6, 8}, {8, 10}}) {
      ASSERT_TRUE(r.one_thread(b, e)) << "share from job " << b;
      if (r.ran[b] != caller) {
        on_helpers += e - b;
        EXPECT_TRUE(helpers.insert(r.ran[b]).second) << "two shares on one helper";
      }
    }
    EXPECT_EQ(r.ran[0], caller);
    EXPECT_EQ(by_helpers, on_helpers);
    for (const auto& c : r.runs) EXPECT_EQ(c.load(), 1);
  }
}

TEST(TrackWorkers, OneJobOrNoHelperRunsEverythingOnTheCaller) {
  TrackWorkers workers = TrackWorkers::start(3, true, 48000);
  TrackWorkers none = TrackWorkers::start(0, true, 48000);
  EXPECT_EQ(none.helper_count(), 0u);
  struct Case {
    TrackWorkers* pool;
    std::size_t n;
  };
  for (const Case& c : {Case{&workers, 0}, Case{&workers, 1}, Case{&none, 5}}) {
    Recorder r(c.n);
    EXPECT_EQ(c.pool->run(r, c.n), 0u) << c.n;
    for (std::size_t i = 0; i < c.n; ++i) {
      EXPECT_EQ(r.ran[i], std::this_thread::get_id());
      EXPECT_EQ(r.runs[i].load(), 1);
    }
  }
}

TEST(TrackWorkers, AShareNoHelperHasStartedIsRunByTheCaller) {
  static_assert(static_cast<int>(State::Idle) == 0 && static_cast<int>(State::Posted) == 1 &&
                static_cast<int>(State::Running) == 2 && static_cast<int>(State::DoneByHelper) == 3 &&
                static_cast<int>(State::DoneByCaller) == 4 && static_cast<int>(State::Exit) == 5 &&
                static_cast<int>(State::Starting) == 6 && static_cast<int>(State::Watched) == 7);
  TrackWorkers workers = TrackWorkers::start(2, true, 48000);
  ASSERT_EQ(workers.thread_count(), 2u);
  // Both helpers are held inside a workgroup join, so neither takes its share.
  auto group = std::make_shared<FakeWorkgroup>(0, false, true);
  std::thread binder([&] { workers.control()->bind(group); });
  while (group->entered.load() < 2) std::this_thread::yield();

  Recorder r(9);
  EXPECT_EQ(workers.run(r, 9), 0u);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(r.ran[i], std::this_thread::get_id()) << i;
  for (const auto& m : workers.control()->mailboxes()) EXPECT_EQ(m->state.load(), State::DoneByCaller);

  group->open();
  binder.join();
  // Released, the helpers take shares again.
  Recorder again(9, true);
  EXPECT_GT(workers.run(again, 9), 0u);
}

// A job's failure, thrown without allocating.
struct JobFailed {
  std::size_t job;
};

TEST(TrackWorkers, AJobsExceptionIsThrownOnceEveryShareHasEnded) {
  TrackWorkers workers = TrackWorkers::start(3, true, 48000);
  struct Case {
    std::vector<std::size_t> failing;
    std::size_t thrown;
  };
  // 8 jobs in shares of 2: job 0 is the caller's, 5 a helper's; of several
  // failures the earliest share's is thrown.
  const Case cases[] = {{{0}, 0}, {{5}, 5}, {{7, 3}, 3}, {{6, 1}, 1}};
  for (const Case& c : cases) {
    std::atomic<int> finished{0};
    auto job = [&](std::size_t i) {
      test::NotRealTime off;
      if (std::find(c.failing.begin(), c.failing.end(), i) != c.failing.end()) throw JobFailed{i};
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // lets the failure land first
      finished.fetch_add(1);
    };
    try {
      workers.run(job, 8);
      ADD_FAILURE() << "no exception for job " << c.thrown;
    } catch (const JobFailed& f) {
      EXPECT_EQ(f.job, c.thrown);
      // A share stops at its failing job (the odd jobs end their shares);
      // every other job has finished.
      const int expected = 8 - static_cast<int>(c.failing.size()) -
                           static_cast<int>(std::count_if(c.failing.begin(), c.failing.end(),
                                                          [](std::size_t i) { return i % 2 == 0; }));
      EXPECT_EQ(finished.load(), expected) << "job " << c.thrown;
    }
  }
  // A batch the caller runs alone fails the same way.
  auto alone = [](std::size_t i) {
    test::NotRealTime off;
    throw JobFailed{i};
  };
  EXPECT_THROW(workers.run(alone, 1), JobFailed);
  Recorder r(8);
  workers.run(r, 8);
  for (const auto& c : r.runs) EXPECT_EQ(c.load(), 1) << "the pool goes on after a failure";
}

// Every helper acts on a binding well within this on a loaded test machine;
// bind returns as soon as all have.
constexpr std::chrono::seconds settle{10};

TEST(TrackWorkers, BindAsksAsManyHelpersToJoinAsTheWorkgroupAllows) {
  TrackWorkers workers = TrackWorkers::start(7, true, 48000);
  ASSERT_EQ(workers.thread_count(), 7u);
  auto& control = *workers.control();

  // Three parallel threads, the device's callback among them: two helpers.
  auto group = std::make_shared<FakeWorkgroup>(3);
  EXPECT_EQ(control.bind(group, settle), 2u);
  EXPECT_EQ(workers.helper_count(), 2u);
  EXPECT_EQ(control.joined_count(), 2u);
  EXPECT_EQ(group->joins.load(), 2);
  auto names = group->names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"vorn-render-1", "vorn-render-2"}));
  EXPECT_EQ(group.use_count(), 3) << "each member holds the workgroup once";

  // run uses only the allowed helpers: 10 jobs as 4, 3 and 3.
  Recorder r(10);
  workers.run(r, 10);
  EXPECT_TRUE(r.one_thread(0, 4) && r.one_thread(4, 7) && r.one_thread(7, 10));

  // The same workgroup again: nobody joins twice, and the extra holds are let go.
  EXPECT_EQ(control.bind(group, settle), 2u);
  EXPECT_EQ(group->joins.load(), 2);
  EXPECT_EQ(group.use_count(), 3);

  // A workgroup that refuses: the allowed count still follows its maximum.
  auto refusing = std::make_shared<FakeWorkgroup>(5, true);
  EXPECT_EQ(control.bind(refusing, settle), 0u);
  EXPECT_EQ(workers.helper_count(), 4u);
  EXPECT_EQ(control.joined_count(), 0u);
  EXPECT_EQ(group->leaves.load(), 2);
  EXPECT_EQ(group.use_count(), 1);

  // No limit known, then no workgroup: every helper may run.
  EXPECT_EQ(control.bind(std::make_shared<FakeWorkgroup>(0), settle), 7u);
  EXPECT_EQ(workers.helper_count(), 7u);
  EXPECT_EQ(control.bind(nullptr, settle), 0u);
  EXPECT_EQ(workers.helper_count(), 7u);
  EXPECT_EQ(control.joined_count(), 0u);

  // One parallel thread is the callback's own: no helper may run.
  EXPECT_EQ(control.bind(std::make_shared<FakeWorkgroup>(1), settle), 0u);
  EXPECT_EQ(workers.helper_count(), 0u);
  Recorder alone(5);
  EXPECT_EQ(workers.run(alone, 5), 0u);
}

TEST(TrackWorkers, PoolSizes) {
  struct Case {
    unsigned cores;
    std::size_t device;
  };
  for (const Case& c : {Case{0, 0}, {1, 0}, {2, 1}, {8, 7}, {96, 95}, {200, 95}}) {
    EXPECT_EQ(device_helper_count(c.cores), c.device) << c.cores;
  }
  EXPECT_EQ(device_sample_rate(48000.0), 48000u);
  EXPECT_EQ(device_sample_rate(-1.0), 0u);
  EXPECT_EQ(device_sample_rate(1e12), 4294967295u);
  EXPECT_EQ(device_sample_rate(std::nan("")), 0u);

  // Offline pools together hold half the cores; the first gets them all.
  ASSERT_EQ(offline_helpers(), 0u);
  {
    TrackWorkers first = TrackWorkers::offline(8);
    EXPECT_EQ(first.thread_count(), 4u);
    EXPECT_EQ(first.offline_share(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(first.scheduling(i), vorn_platform::Scheduling::Background);
    {
      TrackWorkers second = TrackWorkers::offline(8);
      EXPECT_EQ(second.thread_count(), 0u);
      EXPECT_EQ(offline_helpers(), 4u);
      TrackWorkers moved(std::move(first));
      EXPECT_EQ(offline_helpers(), 4u) << "moving a pool keeps its count once";
      EXPECT_EQ(moved.thread_count(), 4u);
    }
    EXPECT_EQ(offline_helpers(), 0u);
  }
  EXPECT_EQ(offline_helpers(), 0u);
  for (const auto& [cores, helpers] : {std::pair{0u, 0u}, {1u, 0u}, {3u, 1u}, {400u, 95u}}) {
    TrackWorkers w = TrackWorkers::offline(cores);
    EXPECT_EQ(w.thread_count(), helpers) << cores;
  }
  EXPECT_EQ(offline_helpers(), 0u);
}

// The helper names among this process's threads, as the system shows them
// (sanitizers start threads of their own at any time).
std::multiset<std::string> helper_names() {
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with("vorn-render-")) names.insert(name);
  }
  return names;
}

TEST(TrackWorkers, HelpersAreNamedAndDroppingThePoolJoinsThemAll) {
  const auto before = helper_names();
  {
    TrackWorkers workers = TrackWorkers::start(3, true, 48000);
    ASSERT_EQ(workers.thread_count(), 3u);
    auto expected = before;
    expected.insert({"vorn-render-1", "vorn-render-2", "vorn-render-3"});
    EXPECT_EQ(helper_names(), expected);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_NE(workers.scheduling(i), vorn_platform::Scheduling::Background)
          << "device helpers ask for real time, got " << vorn_platform::scheduling_name(workers.scheduling(i));
    }
  }
  // A joined thread leaves the task list a moment after its join returns.
  for (int i = 0; i < 2000 && helper_names() != before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(helper_names(), before);
}

// Drops the calling thread's right to raise its scheduling; threads it starts
// inherit that.
void drop_scheduling_right() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
  data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
  ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
}

TEST(TrackWorkers, RefusedRealTimeSchedulingLeavesAWorkingPool) {
  std::thread host([] {
    drop_scheduling_right();
    rlimit rtprio{};
    ASSERT_EQ(getrlimit(RLIMIT_RTPRIO, &rtprio), 0);
    TrackWorkers workers = TrackWorkers::start(3, true, 48000);
    ASSERT_EQ(workers.helper_count(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      const auto s = workers.scheduling(i);
      EXPECT_NE(s, vorn_platform::Scheduling::Deadline);
      if (rtprio.rlim_cur < static_cast<rlim_t>(vorn_platform::fifo_priority)) {
        EXPECT_EQ(s, vorn_platform::Scheduling::Normal) << vorn_platform::scheduling_name(s);
      }
    }
    Recorder r(8, true);
    EXPECT_GT(workers.run(r, 8), 0u);
    for (const auto& c : r.runs) EXPECT_EQ(c.load(), 1);
  });
  host.join();
}

TEST(TrackWorkers, HelpersFlushDenormalsAndRunUnderTheRealTimeMark) {
  TrackWorkers workers = TrackWorkers::start(3, true, 48000);
  constexpr std::size_t n = 64;
  struct Seen {
    std::thread::id thread;
    bool marked = false;
    float product = 1.0f;
  };
  std::vector<Seen> seen(n);
  test::HelperWait wait;
  auto job = [&](std::size_t i) {
    volatile float a = 1e-30f, b = 1e-10f;
    seen[i] = {std::this_thread::get_id(), vorn_base::realtime::active(), a * b};
    wait(i);
  };
  std::size_t by_helpers = 0;
  VORN_EXPECT_NO_ALLOC(for (int round = 0; round < 200; ++round) {
    wait.rearm();
    by_helpers = workers.run(job, n);
  });
  ASSERT_GT(by_helpers, 0u);
  std::size_t checked = 0;
  for (const Seen& s : seen) {
    if (s.thread == std::this_thread::get_id()) continue;
    EXPECT_TRUE(s.marked);
    EXPECT_EQ(s.product, 0.0f) << "a subnormal product survived on a helper";
    ++checked;
  }
  EXPECT_EQ(checked, by_helpers);
  volatile float a = 1e-30f, b = 1e-10f;
  EXPECT_NE(a * b, 0.0f) << "the caller's own control word is untouched";
}

}  // namespace
}  // namespace vorn_audio_render::track_workers
