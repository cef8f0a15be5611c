// Private MIDI sources for the application's automated QA runs: up to two
// virtual sources of its own, bytes sent through them on command, and fixed
// test phrases played through them on threads of their own, so a QA run
// plays the MIDI input like a keyboard without hardware. Only the QA harness
// uses it, one command at a time under its lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/src/json.h"
#include "base/src/result.h"
#include "platform/src/midi/layer.h"

namespace vorn_native_window::midi {

inline constexpr std::string_view qa_client_name = "VORN private QA";
inline constexpr std::string_view qa_thread_name = "vorn-midi-qa-source";

class QaSources {
 public:
  explicit QaSources(vorn_platform::midi::Layer& layer = vorn_platform::midi::system_layer());
  ~QaSources();
  QaSources(const QaSources&) = delete;
  QaSources& operator=(const QaSources&) = delete;

  // "create", "send", "sequence", "chords", "glissando", "complete" or
  // "drop" on port 0 or 1: {"name": "VORN private QA <pid> <port>"}, or the
  // refusal's text.
  vorn_base::Result<vorn_base::json::Value> command(std::string_view action, std::uint8_t port,
                                                    std::span<const std::uint8_t> bytes);

  struct Port {
    std::mutex lock;
    std::unique_ptr<vorn_platform::midi::Client> client;
    std::unique_ptr<vorn_platform::midi::Source> source;
  };
  // How one phrase thread ended: nothing yet, success, its text, or a fault.
  struct Outcome {
    std::optional<std::string> error;
    bool fatal = false;
  };

 private:
  struct Job {
    std::thread thread;
    std::shared_ptr<Outcome> outcome;
  };
  vorn_base::Result<void> finish();

  vorn_platform::midi::Layer& layer_;
  std::vector<Job> jobs_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::map<std::uint8_t, std::shared_ptr<Port>> ports_;
};

}  // namespace vorn_native_window::midi
