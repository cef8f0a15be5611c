/*
 * Stands in for a MIDI system within one process: sources are entries in a list, and a packet sent
 * from one is queued and then handed to the inputs connected to it. A single worker thread does
 * the delivery, in queue order and with the lock released during callbacks. The bus, its clients,
 * sources and connections share one state under one mutex, and each handle takes its own entry out
 * when it is destroyed. Failure texts can be set to make chosen operations fail.
 */
#include "platform/src/midi/bus.h"

#include <cerrno>
#include <cstring>

#include "platform/src/midi/split.h"

#include <algorithm>
#include <utility>

#include "base/src/thread_name.h"

namespace vorn_platform::midi {

struct Bus::State {
  struct Listed {
    SourceInfo info;
    // Set for entries made by `create_source`, which `unplug` leaves alone; they go when their
    // `BusSource` does.
    bool virtual_source = false;
  };
  struct Input {
    std::uint64_t key = 0;
    std::uint32_t source = 0;
    // Shared, so the worker can hold on to a callback after letting go of the lock, even if its
    // connection is removed meanwhile.
    std::shared_ptr<InputCallback> callback;
  };
  struct Queued {
    std::uint32_t source = 0;
    std::vector<std::uint8_t> bytes;
    std::uint64_t stamp_us = 0;
  };

  mutable std::mutex mutex;
  // Serves both the worker waiting for packets and `flush` waiting for quiet, so it is signalled
  // with notify_all: waking one waiter could pick the wrong one.
  std::condition_variable changed;
  std::vector<Listed> listed;
  std::vector<Input> inputs;
  std::deque<Queued> queue;
  std::vector<std::pair<std::uint64_t, std::string>> clients;
  std::uint32_t next_id = 1;
  // Numbers clients and connections alike; source ids count separately.
  std::uint64_t next_key = 1;
  // True while a packet already off the queue is in its callbacks; an empty queue alone does not
  // mean the work is done.
  bool delivering = false;
  bool stopping = false;
  // While one of these holds a text, the matching operation fails with it.
  std::optional<std::string> client_failure, connect_failure, source_failure, send_failure;

  // The caller must hold the mutex. It is not recursive, so locking here would deadlock callers
  // such as `connect_input`.
  std::optional<SourceInfo> find(std::uint32_t id) const {
    for (const auto& l : listed)
      if (l.info.id == id) return l.info;
    return std::nullopt;
  }
  // Takes the mutex itself, so it must be called without it. False, with nothing queued, when no
  // listed source has the id.
  bool queue_packet(std::uint32_t id, std::vector<std::uint8_t> bytes, std::uint64_t stamp_us) {
    {
      std::lock_guard lock(mutex);
      if (!find(id)) return false;
      queue.push_back({id, std::move(bytes), stamp_us});
    }
    changed.notify_all();
    return true;
  }
  void remove_client(std::uint64_t key) {
    std::lock_guard lock(mutex);
    std::erase_if(clients, [&](const auto& c) { return c.first == key; });
  }
};

namespace {

class BusConnection final : public Connection {
 public:
  BusConnection(std::shared_ptr<Bus::State> state, std::uint64_t key) : state_(std::move(state)), key_(key) {}
  // Packets still queued no longer reach this input, since the worker picks its targets when it
  // takes a packet out.
  ~BusConnection() override {
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->inputs, [&](const auto& i) { return i.key == key_; });
  }

 private:
  std::shared_ptr<Bus::State> state_;
  std::uint64_t key_;
};

class BusSource final : public Source {
 public:
  BusSource(std::shared_ptr<Bus::State> state, std::uint32_t id) : state_(std::move(state)), id_(id) {}
  // Packets already queued are still delivered: the worker matches inputs by id and does not look
  // at the list.
  ~BusSource() override {
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->listed, [&](const auto& l) { return l.info.id == id_; });
  }
  vorn_base::Result<> send(std::span<const std::uint8_t> bytes) override {
    {
      // Held for this check alone, because `queue_packet` below locks the same mutex.
      std::lock_guard lock(state_->mutex);
      if (state_->send_failure) return std::unexpected(*state_->send_failure);
    }
    // One packet a message, as the sequencer delivers them.
    if (bytes.empty() || !splits(bytes)) return std::unexpected(std::string(std::strerror(EINVAL)));
    // One stamp for the whole call, so messages sent together carry the same time.
    const std::uint64_t stamp = stamp_now_us();
    split(bytes, [&](std::span<const std::uint8_t> message) {
      state_->queue_packet(id_, {message.begin(), message.end()}, stamp);
    });
    return {};
  }

 private:
  std::shared_ptr<Bus::State> state_;
  std::uint32_t id_;
};

class BusClient final : public Client {
 public:
  BusClient(std::shared_ptr<Bus::State> state, std::uint64_t key) : state_(std::move(state)), key_(key) {}
  ~BusClient() override { state_->remove_client(key_); }

  std::vector<SourceInfo> sources() override {
    std::lock_guard lock(state_->mutex);
    std::vector<SourceInfo> out;
    for (const auto& l : state_->listed) out.push_back(l.info);
    return out;
  }
  std::optional<SourceInfo> find(std::uint32_t id) override {
    std::lock_guard lock(state_->mutex);
    return state_->find(id);
  }
  vorn_base::Result<std::unique_ptr<Connection>> connect_input(std::string_view, const SourceInfo& source,
                                                               InputCallback callback) override {
    // Held from the lookup to the registration, so the source cannot be unlisted in between.
    std::lock_guard lock(state_->mutex);
    if (state_->connect_failure) return std::unexpected(*state_->connect_failure);
    if (!state_->find(source.id)) return std::unexpected(std::string(invalid_port));
    const std::uint64_t key = state_->next_key++;
    state_->inputs.push_back({key, source.id, std::make_shared<InputCallback>(std::move(callback))});
    return std::make_unique<BusConnection>(state_, key);
  }
  vorn_base::Result<std::unique_ptr<Source>> create_source(std::string_view name) override {
    std::lock_guard lock(state_->mutex);
    if (state_->source_failure) return std::unexpected(*state_->source_failure);
    const std::uint32_t id = state_->next_id++;
    state_->listed.push_back({{std::string(name), id}, true});
    return std::make_unique<BusSource>(state_, id);
  }

 private:
  std::shared_ptr<Bus::State> state_;
  std::uint64_t key_;
};

}  // namespace

Bus::Bus() : state_(std::make_shared<State>()) {
  // Started after the state exists, as the worker uses it at once.
  thread_ = std::thread([this] { deliver(); });
}

// The worker empties the queue before it ends, so packets sent earlier are still delivered. The
// join keeps the bus in place while the worker uses it, so the bus must not be destroyed from a
// callback.
Bus::~Bus() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  thread_.join();
}

void Bus::deliver() {
  vorn_base::set_current_thread_name("vorn-midi-bus");
  std::unique_lock lock(state_->mutex);
  for (;;) {
    state_->changed.wait(lock, [&] { return state_->stopping || !state_->queue.empty(); });
    // Reached with an empty queue only when stopping, as the wait lets nothing else through.
    if (state_->queue.empty()) return;
    State::Queued packet = std::move(state_->queue.front());
    state_->queue.pop_front();
    // A snapshot taken under the lock: an input added during the callbacks first sees the next
    // packet.
    std::vector<std::shared_ptr<InputCallback>> targets;
    for (const auto& input : state_->inputs)
      if (input.source == packet.source) targets.push_back(input.callback);
    state_->delivering = true;
    // Callbacks run unlocked, so they may send, connect or drop connections on this bus without
    // deadlock.
    lock.unlock();
    for (const auto& target : targets) (*target)(packet.stamp_us, packet.bytes);
    lock.lock();
    state_->delivering = false;
    // Wakes `flush`, which can be satisfied only after the callbacks have returned.
    state_->changed.notify_all();
  }
}

vorn_base::Result<std::unique_ptr<Client>> Bus::create_client(std::string_view name) {
  std::lock_guard lock(state_->mutex);
  if (state_->client_failure) return std::unexpected(*state_->client_failure);
  const std::uint64_t key = state_->next_key++;
  state_->clients.emplace_back(key, std::string(name));
  return std::make_unique<BusClient>(state_, key);
}

std::uint32_t Bus::plug(std::optional<std::string> name) {
  std::lock_guard lock(state_->mutex);
  const std::uint32_t id = state_->next_id++;
  state_->listed.push_back({{std::move(name), id}, false});
  return id;
}

// Connections to the source stay registered but get nothing sent after this, because its id is no
// longer listed.
void Bus::unplug(std::uint32_t id) {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->listed, [&](const auto& l) { return l.info.id == id && !l.virtual_source; });
}

// The same name comes back under a new id: if 2 is replugged when the next number is 5, it returns
// 5. Inputs connected to 2 do not follow. The lock is released after the lookup because `unplug`
// and `plug` each take it. An unknown id adds a source without a name.
std::uint32_t Bus::replug(std::uint32_t id) {
  std::optional<std::string> name;
  {
    std::lock_guard lock(state_->mutex);
    if (const auto found = state_->find(id)) name = found->name;
  }
  unplug(id);
  return plug(std::move(name));
}

// A given stamp is passed on unchanged, which lets a caller choose the time an input sees; false
// means the source is not listed.
bool Bus::send(std::uint32_t id, std::vector<std::uint8_t> bytes, std::optional<std::uint64_t> stamp_us) {
  return state_->queue_packet(id, std::move(bytes), stamp_us.value_or(stamp_now_us()));
}

// Waits until nothing is queued and no callback is running. Calling it from a callback would wait
// forever, as that callback keeps `delivering` true.
void Bus::flush() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->queue.empty() && !state_->delivering; });
}

// A text makes later calls fail until none is passed again; the three setters below work the same
// way.
void Bus::fail_clients(std::optional<std::string> text) {
  std::lock_guard lock(state_->mutex);
  state_->client_failure = std::move(text);
}
void Bus::fail_connects(std::optional<std::string> text) {
  std::lock_guard lock(state_->mutex);
  state_->connect_failure = std::move(text);
}
void Bus::fail_sources(std::optional<std::string> text) {
  std::lock_guard lock(state_->mutex);
  state_->source_failure = std::move(text);
}
// Affects sends through a `BusSource`; `Bus::send` does not look at it.
void Bus::fail_sends(std::optional<std::string> text) {
  std::lock_guard lock(state_->mutex);
  state_->send_failure = std::move(text);
}

std::size_t Bus::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->inputs.size();
}

std::vector<std::string> Bus::client_names() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  for (const auto& c : state_->clients) out.push_back(c.second);
  return out;
}

// Covers plugged and created sources in the order they were added, with an empty string for one
// that has no name.
std::vector<std::string> Bus::source_names() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  for (const auto& l : state_->listed) out.push_back(l.info.name.value_or(""));
  return out;
}

}  // namespace vorn_platform::midi
