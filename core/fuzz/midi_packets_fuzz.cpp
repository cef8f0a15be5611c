// Feeds the bytes in chunks through both parser forms and plays every message
// through a fresh MIDI input with the scripted policy host. The stream form
// finds every message the packet form finds when no message is split; the
// input never holds more than 128 keys and its release numbers rise by 1.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/src/midi_input/input.h"
#include "core/src/midi_input/packet.h"
#include "core/tests/midi_input/policy_host.h"

namespace {

namespace mi = vorn_core::midi_input;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "midi packets fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 4096) return 0;
  const std::size_t chunk = 1 + data[0] % 16;
  std::vector<double> bytes(data + 1, data + size);
  mi::StreamParser stream;
  std::vector<mi::Message> streamed;
  std::vector<mi::Message> packets;
  double running = 0;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    const std::size_t n = std::min(chunk, bytes.size() - at);
    const std::span<const double> part(bytes.data() + at, n);
    auto parsed = mi::parse_packet(part, running);
    running = parsed.running;
    packets.insert(packets.end(), parsed.messages.begin(), parsed.messages.end());
    stream.feed(part, streamed);
  }
  require(packets.size() <= streamed.size(), "the stream form lost a message");

  mi::MidiInput input;
  vorn_core_test::PolicyHost host;
  std::uint64_t releases = 0;
  for (const auto& m : streamed) {
    host.log.clear();
    const auto before = host.released.size();
    (void)mi::run(input, mi::Handle{m.status, m.data1, m.data2}, host);
    require(input.held().size() <= 128, "more than 128 keys held");
    const std::uint64_t now = input.state().use()->releases;
    require(now - releases == host.released.size() - before, "release numbers skipped");
    releases = now;
  }
  return 0;
}
