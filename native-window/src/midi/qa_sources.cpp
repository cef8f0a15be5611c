/*
 * Offers up to two virtual MIDI sources that test commands create, play and remove. A single
 * message is sent on the calling thread, while a phrase plays on a thread of its own that shares
 * the port, the stop flag and an outcome record. The result of a phrase is known only when a later
 * "complete" or "drop" joins its thread through finish.
 */
#include "native-window/src/midi/qa_sources.h"

#include <unistd.h>

#include <chrono>
#include <system_error>

#include "base/src/thread_name.h"

namespace vorn_native_window::midi {

namespace {

constexpr std::size_t most_bytes = 256;

struct Step {
  std::uint64_t delay_ms;
  std::vector<std::uint8_t> bytes;
};

std::vector<Step> phrase(std::string_view name) {
  std::vector<Step> steps;
  if (name == "sequence") {
    steps = {{100, {0x90, 60, 100}}, {150, {0x80, 60, 0}}, {100, {0x90, 67, 90}}, {150, {0x80, 67, 0}}};
  } else if (name == "chords") {
    for (int round = 0; round < 5; ++round) {
      // Each chord is one send of 32 notes, 48 to 79, at 3 bytes each: 96 bytes, released 100 ms
      // later by a second send.
      Step on{100, {}}, off{100, {}};
      for (std::uint8_t n = 48; n <= 79; ++n) {
        on.bytes.insert(on.bytes.end(), {0x90, n, 100});
        off.bytes.insert(off.bytes.end(), {0x80, n, 0});
      }
      steps.push_back(std::move(on));
      steps.push_back(std::move(off));
    }
  } else {
    for (int i = 0; i < 100; ++i) {
      // Notes climb from 48 to 83 and start over: i = 36 gives 48 again.
      const auto n = static_cast<std::uint8_t>(48 + i % 36);
      steps.push_back({20, {0x90, n, 100}});
      steps.push_back({20, {0x80, n, 0}});
    }
  }
  return steps;
}

std::string port_name(std::uint8_t port) {
  return std::string(qa_client_name) + " " + std::to_string(::getpid()) + " " + std::to_string(port);
}

void play(const std::vector<Step>& steps, const std::shared_ptr<QaSources::Port>& port,
          const std::shared_ptr<std::atomic<bool>>& stop, QaSources::Outcome& outcome) {
  for (const Step& step : steps) {
    std::this_thread::sleep_for(std::chrono::milliseconds(step.delay_ms));
    // Tested after the sleep, so a stop set during the pause prevents the next send; a phrase ends
    // within one step's delay, at most 150 ms.
    if (stop->load()) return;
    // Held for one step only, so sends from commands or other phrases on this port fall between
    // steps.
    std::lock_guard held(port->lock);
    if (auto sent = port->source->send(step.bytes); !sent) {
      outcome.error = sent.error();
      return;
    }
  }
}

}  // namespace

QaSources::QaSources(vorn_platform::midi::Layer& layer) : layer_(layer) {}

QaSources::~QaSources() {
  // Set before joining, or the destructor would wait for each phrase to play to its end.
  stop_->store(true);
  (void)finish();
}

// Joins in starting order and reports the first failure. The outcome is read without a lock
// because its thread has been joined.
vorn_base::Result<void> QaSources::finish() {
  // Emptying the member first means the jobs are gone from it even on failure, so a later call
  // does not join them twice.
  std::vector<Job> jobs = std::move(jobs_);
  jobs_.clear();
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    jobs[i].thread.join();
    const Outcome& ended = *jobs[i].outcome;
    if (ended.fatal || ended.error) {
      // The rest finish on their own; their shares keep what they touch.
      for (std::size_t j = i + 1; j < jobs.size(); ++j) jobs[j].thread.detach();
      return std::unexpected(ended.fatal ? std::string("QA MIDI source thread failed") : *ended.error);
    }
  }
  return {};
}

// Accepts ports 0 and 1, and checks the byte count for every action, even those that ignore the
// bytes. Success answers with the port's name.
vorn_base::Result<vorn_base::json::Value> QaSources::command(std::string_view action, std::uint8_t port,
                                                             std::span<const std::uint8_t> bytes) {
  if (port >= 2 || bytes.size() > most_bytes) return std::unexpected(std::string("Invalid MIDI fixture command."));
  const std::string name = port_name(port);
  const auto found = ports_.find(port);
  if (action == "create") {
    if (found != ports_.end()) return std::unexpected(std::string("The QA port already exists."));
    auto client = layer_.create_client(qa_client_name);
    if (!client) return std::unexpected(client.error());
    auto source = (*client)->create_source(name);
    if (!source) return std::unexpected(source.error());
    // The port enters the map only once both client and source exist, so a failed create leaves
    // nothing behind.
    auto made = std::make_shared<Port>();
    made->client = std::move(*client);
    made->source = std::move(*source);
    ports_.emplace(port, std::move(made));
  } else if (action == "send") {
    if (found == ports_.end()) return std::unexpected(std::string("QA port missing"));
    std::lock_guard held(found->second->lock);
    if (auto sent = found->second->source->send(bytes); !sent) return std::unexpected(sent.error());
  } else if (action == "sequence" || action == "chords" || action == "glissando") {
    if (found == ports_.end()) return std::unexpected(std::string("QA port missing"));
    auto outcome = std::make_shared<Outcome>();
    try {
      // The steps are built here on the calling thread, so the new thread never reads `action`,
      // whose text may be gone by then.
      std::thread thread([steps = phrase(action), source = found->second, stop = stop_, outcome] {
        vorn_base::set_current_thread_name(qa_thread_name);
        try {
          play(steps, source, stop, *outcome);
        } catch (...) {
          outcome->fatal = true;
        }
      });
      jobs_.push_back({std::move(thread), std::move(outcome)});
    } catch (const std::system_error& error) {
      return std::unexpected(std::string(error.what()));
    }
  } else if (action == "complete") {
    if (auto done = finish(); !done) return std::unexpected(done.error());
  } else if (action == "drop") {
    // Waits for the phrases of both ports, not just this one. On a failure the port stays in the
    // map; dropping a port that does not exist succeeds.
    if (auto done = finish(); !done) return std::unexpected(done.error());
    ports_.erase(port);
  } else {
    return std::unexpected(std::string("Unknown MIDI fixture command."));
  }
  vorn_base::json::Value reply = vorn_base::json::Value::object();
  reply["name"] = name;
  return reply;
}

}  // namespace vorn_native_window::midi
