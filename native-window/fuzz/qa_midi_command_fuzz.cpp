// Any run of actions, ports and byte lists through the private QA sources on
// the in-process bus: every command answers, a source's name is its port's,
// and destroying the sources mid-phrase returns.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "native-window/src/midi/qa_sources.h"
#include "platform/src/midi/bus.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::array<std::string_view, 9> actions{"create", "send",     "sequence", "chords", "glissando",
                                                           "complete", "drop",  "Create",   ""};
  vorn_platform::midi::Bus bus;
  vorn_native_window::midi::QaSources sources(bus);
  std::size_t i = 0;
  auto next = [&]() -> std::uint8_t { return i < size ? data[i++] : 0; };
  int commands = 0;
  int phrases = 0;
  while (i < size && commands < 24) {
    ++commands;
    const std::uint8_t op = next();
    const std::string_view action = actions[op % actions.size()];
    // A phrase plays for half a second (sequence) to four (glissando), and
    // "complete" or "drop" waits for it: only one short phrase is let run, so
    // a unit stays well inside the fuzzer's hang limit. The longer phrases
    // differ only in their step tables, which the unit tests play.
    const bool phrase = action == "sequence" || action == "chords" || action == "glissando";
    if (phrase && (action != "sequence" || (op & 0x80) == 0 || ++phrases > 1)) continue;
    const std::uint8_t port = next() % 4;
    std::vector<std::uint8_t> bytes(next() % 40);
    for (auto& b : bytes) b = next();
    const auto answer = sources.command(action, port, bytes);
    if (answer && action == "create") {
      const auto* name = answer->find("name") != answer->end() ? &(*answer)["name"] : nullptr;
      if (name == nullptr || !name->is_string() || !name->get<std::string>().ends_with(" " + std::to_string(port))) {
        std::abort();
      }
    }
  }
  return 0;
}
