/*
 * Carries MIDI between the program and the ALSA sequencer. A client lists ports and gives them ids
 * from a table shared with its siblings; connecting looks an id up there, opens a second sequencer
 * client and starts a thread that decodes its events into callbacks. Outgoing bytes are checked,
 * split into messages and sent as one event each through a port on the client's own handle. At the
 * end, the process-wide layer is chosen and the time stamp shared with the in-process bus is made.
 */
#include "platform/src/midi/alsa_sequencer.h"
#include "platform/src/midi/bus.h"
#include "platform/src/midi/split.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "base/src/thread_name.h"

namespace vorn_platform::midi {

namespace {

// Bounds one decoded message in the reader. System exclusive data bypasses this buffer and is
// handed on straight from the event.
constexpr std::size_t packet_bytes = 256;

std::string failure(const char* what, int error) { return std::string(what) + ": " + snd_strerror(error); }

struct SeqCloser {
  void operator()(snd_seq_t* seq) const noexcept { snd_seq_close(seq); }
};
using Seq = std::unique_ptr<snd_seq_t, SeqCloser>;

// Opens without blocking, which the loops that drain events rely on: reading an empty queue
// returns an error instead of waiting. The handle is owned before the name is set, so a failed
// naming still closes it.
vorn_base::Result<Seq> open_sequencer(std::string_view name) {
  snd_seq_t* raw = nullptr;
  if (const int e = snd_seq_open(&raw, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK); e < 0)
    return std::unexpected(failure(not_initialized, e));
  Seq seq(raw);
  if (const int e = snd_seq_set_client_name(raw, std::string(name).c_str()); e < 0)
    return std::unexpected(failure(not_initialized, e));
  return seq;
}

// The input: its own sequencer client, so that its reader thread is the only
// one reading that client's events.
class AlsaConnection final : public Connection {
 public:
  AlsaConnection(Seq seq, int stop_fd, InputCallback callback)
      : seq_(std::move(seq)), stop_fd_(stop_fd), callback_(std::move(callback)) {
    // Started in the body, once every member the thread reads has been set.
    thread_ = std::thread([this] { read(); });
  }
  // Wakes the reader, waits for it, then closes the eventfd it was polling; the sequencer handle
  // goes afterwards with the members. A callback in progress finishes first and none runs later.
  // The connection must not be destroyed from its own callback, as the thread would then join
  // itself.
  ~AlsaConnection() override {
    const std::uint64_t one = 1;
    // A full eventfd counter still wakes the poll, so a failed write is harmless.
    [[maybe_unused]] const auto written = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
    ::close(stop_fd_);
  }

 private:
  void read() {
    vorn_base::set_current_thread_name("vorn-midi-input");
    snd_midi_event_t* decoder = nullptr;
    if (snd_midi_event_new(packet_bytes, &decoder) < 0) return;
    // Turns running status off, so each decoded message starts with its own status byte and can be
    // read alone.
    snd_midi_event_no_status(decoder, 1);
    const int count = snd_seq_poll_descriptors_count(seq_.get(), POLLIN);
    // One slot more than the sequencer needs: slot 0 is the stop eventfd and the sequencer's
    // descriptors follow from slot 1.
    std::vector<pollfd> fds(static_cast<std::size_t>(count) + 1);
    snd_seq_poll_descriptors(seq_.get(), fds.data() + 1, static_cast<unsigned>(count), POLLIN);
    fds[0] = {stop_fd_, POLLIN, 0};
    unsigned char bytes[packet_bytes];
    for (;;) {
      // Waits with no time-out; a signal's interruption is not an error, any other failure ends
      // the thread.
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) break;
      snd_seq_event_t* event = nullptr;
      // Takes everything pending before polling again. The loop ends when the non-blocking read
      // reports an empty queue.
      while (snd_seq_event_input(seq_.get(), &event) >= 0 && event != nullptr) {
        // Taken before decoding, so the stamp is nearer to the arrival and does not include the
        // callback's time.
        const std::uint64_t stamp = stamp_now_us();
        if (event->type == SND_SEQ_EVENT_SYSEX) {
          // Whole, whatever its length: the reader drops what it cannot hold.
          callback_(stamp, {static_cast<const std::uint8_t*>(event->data.ext.ptr), event->data.ext.len});
          continue;
        }
        snd_midi_event_reset_decode(decoder);
        const long n = snd_midi_event_decode(decoder, bytes, sizeof bytes, event);
        // Events without a MIDI byte form, such as subscription notices, decode to a negative
        // number and are passed over.
        if (n > 0) callback_(stamp, {bytes, static_cast<std::size_t>(n)});
      }
    }
    snd_midi_event_free(decoder);
  }

  Seq seq_;
  int stop_fd_;
  InputCallback callback_;
  std::thread thread_;
};

// An output port on the client's sequencer handle. The handle is borrowed, so a source must be
// destroyed before its client: the destructor still uses it to delete the port.
class AlsaSource final : public Source {
 public:
  // If the encoder cannot be made, the pointer stays null and each send reports ENOMEM.
  AlsaSource(snd_seq_t* seq, int port) : seq_(seq), port_(port) { snd_midi_event_new(16, &encoder_); }
  ~AlsaSource() override {
    if (encoder_) snd_midi_event_free(encoder_);
    snd_seq_delete_simple_port(seq_, port_);
  }
  vorn_base::Result<> send(std::span<const std::uint8_t> bytes) override {
    if (!encoder_) return std::unexpected(std::string(snd_strerror(-ENOMEM)));
    // The encoder takes one message a call: bytes of several go out one
    // event each, in order, and bytes that are not whole messages not at all.
    if (bytes.empty() || !splits(bytes)) return std::unexpected(std::string(snd_strerror(-EINVAL)));
    // The first failure is kept and the remaining messages are skipped. With three messages and a
    // failure on the second, the first has gone out and the third is not tried.
    vorn_base::Result<> sent;
    split(bytes, [&](std::span<const std::uint8_t> message) {
      if (sent) sent = send_one(message);
    });
    return sent;
  }

 private:
  // Needs at least one byte, as the first decides the path: 0xF0 is sent as a variable-length
  // event, the rest goes through the encoder.
  vorn_base::Result<> send_one(std::span<const std::uint8_t> message) {
    snd_seq_event_t event;
    snd_seq_ev_clear(&event);
    if (message[0] == 0xF0) {
      // A variable-length event carries the whole system exclusive message;
      // the encoder's buffer would cut it.
      snd_seq_ev_set_sysex(&event, static_cast<unsigned int>(message.size()), const_cast<std::uint8_t*>(message.data()));
    } else {
      // Drops state left from an earlier message, so a partial one cannot run into this one.
      snd_midi_event_reset_encode(encoder_);
      const long used = snd_midi_event_encode(encoder_, message.data(), static_cast<long>(message.size()), &event);
      if (used < 0) return std::unexpected(std::string(snd_strerror(static_cast<int>(used))));
      // The encoder leaves the type at NONE when the bytes did not complete an event, so an
      // incomplete message is refused instead of sent.
      if (event.type == SND_SEQ_EVENT_NONE) return std::unexpected(std::string(snd_strerror(-EINVAL)));
    }
    // Addressed to whoever subscribes to the port, with no queue, so there is no scheduled delay;
    // the direct output below also skips the library's output buffer, and no drain call is needed.
    snd_seq_ev_set_source(&event, static_cast<unsigned char>(port_));
    snd_seq_ev_set_subs(&event);
    snd_seq_ev_set_direct(&event);
    if (const int e = snd_seq_event_output_direct(seq_, &event); e < 0)
      return std::unexpected(std::string(snd_strerror(e)));
    return {};
  }

  snd_seq_t* seq_;
  int port_;
  snd_midi_event_t* encoder_ = nullptr;
};

class AlsaClient final : public Client {
 public:
  AlsaClient(Seq seq, std::string name, std::shared_ptr<AlsaSequencer::Ids> ids)
      : seq_(std::move(seq)), name_(std::move(name)), ids_(std::move(ids)) {}

  std::vector<SourceInfo> sources() override {
    // Must come before the listing: exits drop old ids first, so the walk below gives a returned
    // port a new one.
    watch_announcements();
    std::vector<SourceInfo> out;
    for_each_source([&](int client, int port, const char* client_name, const char* port_name) {
      out.push_back({display_name(client_name, port_name), ids_->id_of(client, port)});
    });
    return out;
  }

  // Walks the live ports, so an id whose port has gone gives none. Announcements are not read
  // here; ids change hands only in `sources`.
  std::optional<SourceInfo> find(std::uint32_t id) override {
    std::optional<SourceInfo> found;
    for_each_source([&](int client, int port, const char* client_name, const char* port_name) {
      if (!found && ids_->id_of(client, port) == id) found = SourceInfo{display_name(client_name, port_name), id};
    });
    return found;
  }

  vorn_base::Result<std::unique_ptr<Connection>> connect_input(std::string_view port, const SourceInfo& source,
                                                               InputCallback callback) override {
    // The address is copied out under the lock, which is released before the slower sequencer
    // calls. An id that was never given or has been forgotten leaves it empty.
    std::optional<std::pair<int, int>> address;
    {
      std::lock_guard lock(ids_->mutex);
      for (const auto& [a, id] : ids_->by_address)
        if (id == source.id) address = a;
    }
    if (!address) return std::unexpected(std::string(invalid_port));
    // The reader gets a client of its own; the source is connected from it.
    auto reader = open_sequencer(name_);
    // From here on an early return closes the reader's client, and its port and subscription go
    // with it.
    if (!reader) return std::unexpected(failure(port_not_created, -ENODEV));
    const int in = snd_seq_create_simple_port(reader->get(), std::string(port).c_str(),
                                              SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                              SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (in < 0) return std::unexpected(failure(port_not_created, in));
    // Subscribed before the reader thread exists; events that come in between wait in the client's
    // input queue.
    if (const int e = snd_seq_connect_from(reader->get(), in, address->first, address->second); e < 0)
      return std::unexpected(failure(port_not_connected, e));
    const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop < 0) return std::unexpected(failure(port_not_created, -errno));
    return std::make_unique<AlsaConnection>(std::move(*reader), stop, std::move(callback));
  }

  vorn_base::Result<std::unique_ptr<Source>> create_source(std::string_view name) override {
    const int port = snd_seq_create_simple_port(seq_.get(), std::string(name).c_str(),
                                                SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                                SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (port < 0) return std::unexpected(std::string(snd_strerror(port)));
    return std::make_unique<AlsaSource>(seq_.get(), port);
  }

 private:
  // With client "Synth", port "Synth MIDI 1" stays as it is, while port "Out" becomes "Synth Out".
  // An empty client name is a prefix of anything, so the port's name stands alone.
  static std::string display_name(const char* client, const char* port) {
    const std::string c = client ? client : "";
    const std::string p = port ? port : "";
    if (p.starts_with(c)) return p;
    return c + " " + p;
  }

  // Calls `f` with the address and names of each readable, subscribable port. The names belong to
  // records on this function's stack, so `f` must copy what it keeps.
  template <class F>
  void for_each_source(F&& f) {
    snd_seq_client_info_t* client = nullptr;
    snd_seq_port_info_t* port = nullptr;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    // The queries look for the next number above the one in the record, so -1 starts at the first
    // client, and likewise for ports.
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(seq_.get(), client) >= 0) {
      const int c = snd_seq_client_info_get_client(client);
      if (c == SND_SEQ_CLIENT_SYSTEM) continue;
      snd_seq_port_info_set_client(port, c);
      snd_seq_port_info_set_port(port, -1);
      while (snd_seq_query_next_port(seq_.get(), port) >= 0) {
        const unsigned wanted = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
        // Both bits must be present; a port with READ alone is skipped.
        if ((snd_seq_port_info_get_capability(port) & wanted) != wanted) continue;
        f(c, snd_seq_port_info_get_port(port), snd_seq_client_info_get_name(client),
          snd_seq_port_info_get_name(port));
      }
    }
  }

  // Exits announced since the last listing end their ports' ids, so a port
  // made again at the same address lists under a new one.
  void watch_announcements() {
    // The first call only subscribes, as nothing can have been announced to this client yet. If
    // the port cannot be made, the number stays negative and the next call tries again.
    if (announce_port_ < 0) {
      announce_port_ = snd_seq_create_simple_port(seq_.get(), "VORN devices",
                                                  SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
                                                  SND_SEQ_PORT_TYPE_APPLICATION);
      if (announce_port_ >= 0)
        snd_seq_connect_from(seq_.get(), announce_port_, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE);
      return;
    }
    snd_seq_event_t* event = nullptr;
    while (snd_seq_event_input(seq_.get(), &event) >= 0 && event != nullptr) {
      if (event->type == SND_SEQ_EVENT_PORT_EXIT)
        ids_->forget_port(event->data.addr.client, event->data.addr.port);
      else if (event->type == SND_SEQ_EVENT_CLIENT_EXIT)
        ids_->forget_client(event->data.addr.client);
    }
  }

  Seq seq_;
  std::string name_;
  // Shared ownership keeps the table alive even if the client outlives its `AlsaSequencer`.
  std::shared_ptr<AlsaSequencer::Ids> ids_;
  int announce_port_ = -1;
};

}  // namespace

// Gives a known address its old id and a new one the next number. From a fresh table, (20,0) gets
// 1, (20,1) gets 2 and (20,0) again 1; after `forget_port(20, 0)` it gets 3. Numbers are not
// handed out twice until the counter wraps.
std::uint32_t AlsaSequencer::Ids::id_of(int client, int port) {
  std::lock_guard lock(mutex);
  const auto [at, added] = by_address.try_emplace({client, port}, next);
  if (added) ++next;
  return at->second;
}

void AlsaSequencer::Ids::forget_port(int client, int port) {
  std::lock_guard lock(mutex);
  by_address.erase({client, port});
}

// A client's exit ends the ids of all its ports, whatever their numbers.
void AlsaSequencer::Ids::forget_client(int client) {
  std::lock_guard lock(mutex);
  std::erase_if(by_address, [&](const auto& entry) { return entry.first.first == client; });
}

vorn_base::Result<std::unique_ptr<Client>> AlsaSequencer::create_client(std::string_view name) {
  auto seq = open_sequencer(name);
  if (!seq) return std::unexpected(seq.error());
  return std::make_unique<AlsaClient>(std::move(*seq), std::string(name), ids_);
}

Layer& system_layer() {
  // Machines without a sequencer (containers, CI) take the in-process bus
  // when asked: its sources list and connect like keyboards, within this
  // process only.
  static Layer& layer = [] () -> Layer& {
    const char* chosen = std::getenv("VORN_MIDI_LAYER");
    if (chosen != nullptr && std::string_view(chosen) == "bus") {
      static Bus bus;
      return bus;
    }
    static AlsaSequencer sequencer;
    return sequencer;
  }();
  return layer;
}

// Whole microseconds, rounded down: 5 s and 1,234,567 ns give 5,001,234.
std::uint64_t stamp_now_us() noexcept {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(t.tv_nsec) / 1000u;
}

}  // namespace vorn_platform::midi
