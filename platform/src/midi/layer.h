// The MIDI port layer: clients that list the system's MIDI sources, connect
// an input to one of them, and publish a virtual source of their own.
//
// Two backends: `AlsaSequencer` (the system's, over the ALSA sequencer) and
// `Bus` (in process, for tests). A client and what it makes belong to the
// thread that made them; each input's callback runs on the backend's own
// delivery thread, one whole message per packet, stamped in microseconds on
// CLOCK_MONOTONIC at receipt. Dropping a `Connection` closes it; its callback
// may still be running once while it closes, so it must own what it touches.
// Listing and connecting allocate; delivery calls the callback with a span
// into the backend's buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.h"

namespace vorn_platform::midi {

inline constexpr const char* not_initialized = "MIDI support could not be initialized";
inline constexpr const char* invalid_port = "invalid port";
inline constexpr const char* port_not_created = "error creating MIDI input port";
inline constexpr const char* port_not_connected = "error connecting MIDI input port";

// One readable source. `name` is none when its display name cannot be read;
// `id` is fresh for each appearance of the source.
struct SourceInfo {
  std::optional<std::string> name;
  std::uint32_t id = 0;
  friend bool operator==(const SourceInfo&, const SourceInfo&) = default;
};

using InputCallback = std::function<void(std::uint64_t stamp_us, std::span<const std::uint8_t> bytes)>;

class Connection {
 public:
  virtual ~Connection() = default;
};

// A virtual source other programs read; dropping it removes it.
class Source {
 public:
  virtual ~Source() = default;
  // One whole message to every reader; the layer's text on failure.
  virtual vorn_base::Result<> send(std::span<const std::uint8_t> bytes) = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  // The readable sources in the system's order, this program's own included.
  virtual std::vector<SourceInfo> sources() = 0;
  virtual std::optional<SourceInfo> find(std::uint32_t id) = 0;
  virtual vorn_base::Result<std::unique_ptr<Connection>> connect_input(std::string_view port, const SourceInfo& source,
                                                                       InputCallback callback) = 0;
  virtual vorn_base::Result<std::unique_ptr<Source>> create_source(std::string_view name) = 0;
};

class Layer {
 public:
  virtual ~Layer() = default;
  virtual vorn_base::Result<std::unique_ptr<Client>> create_client(std::string_view name) = 0;
};

// The ALSA sequencer, made on first use and kept for the process's life.
Layer& system_layer();

// The monotonic clock in microseconds: the clock of every stamp.
std::uint64_t stamp_now_us() noexcept;

}  // namespace vorn_platform::midi
