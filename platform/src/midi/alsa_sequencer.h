// The ALSA sequencer as the MIDI layer. Each client is a sequencer client;
// sources are the ports with READ and SUBS_READ outside the system client,
// each appearance of a port given a fresh id (the system's announce port
// reports exits, so a keyboard replugged at the same address lists as new).
// A source is named by its port when the port's name begins with its
// client's, else "<client> <port>". An input is a port connected from the
// source, read by the thread "vorn-midi-input", which polls the client and an
// eventfd that asks it to stop.
//
// A client and its sources and connections are used from one thread; the
// ids are shared by every client of one `AlsaSequencer`, under its lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/src/midi/layer.h"

namespace vorn_platform::midi {

class AlsaSequencer final : public Layer {
 public:
  vorn_base::Result<std::unique_ptr<Client>> create_client(std::string_view name) override;

  // The ids every client hands out, keyed by (client, port).
  struct Ids {
    std::mutex mutex;
    std::map<std::pair<int, int>, std::uint32_t> by_address;
    std::uint32_t next = 1;
    std::uint32_t id_of(int client, int port);
    void forget_port(int client, int port);
    void forget_client(int client);
  };

 private:
  std::shared_ptr<Ids> ids_ = std::make_shared<Ids>();
};

}  // namespace vorn_platform::midi
