// The in-process MIDI layer: test keyboards that send, unplug and come back
// under a new id, failures a test scripts, and delivery on the bus's own
// thread as on the system's sequencer. Virtual sources made through a client
// list like keyboards, and what they send reaches the inputs connected to
// them.
//
// Every member is safe from any thread. Callbacks run on the thread
// "vorn-midi-bus", never under the bus's lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/src/midi/layer.h"

namespace vorn_platform::midi {

class Bus final : public Layer {
 public:
  Bus();
  ~Bus() override;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  vorn_base::Result<std::unique_ptr<Client>> create_client(std::string_view name) override;

  // A keyboard appears at the end of the list; its id.
  std::uint32_t plug(std::optional<std::string> name);
  // The keyboard leaves the list; inputs connected to it hear nothing more.
  void unplug(std::uint32_t id);
  // Unplugged and plugged again under the same name: the new id.
  std::uint32_t replug(std::uint32_t id);
  // Queues one packet from a listed source, stamped now unless given; false
  // when no such source is listed.
  bool send(std::uint32_t id, std::vector<std::uint8_t> bytes, std::optional<std::uint64_t> stamp_us = std::nullopt);
  // Waits until every queued packet has been handed to its callbacks.
  void flush();

  // Scripted failures: while set, the matching call fails with the text.
  void fail_clients(std::optional<std::string> text);
  void fail_connects(std::optional<std::string> text);
  void fail_sources(std::optional<std::string> text);
  void fail_sends(std::optional<std::string> text);

  std::size_t open_connections() const;
  std::vector<std::string> client_names() const;
  // The names of the listed sources, in order.
  std::vector<std::string> source_names() const;

  struct State;

 private:
  void deliver();

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace vorn_platform::midi
