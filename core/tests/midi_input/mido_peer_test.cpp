// The packet parser beside mido's parser over packets that repeat every status
// and hold no real-time byte (mido lacks running status and drops a message
// that a clock byte cuts), with system exclusive, system common and cut
// messages in between.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/src/midi_input/packet.h"
#include "core/tests/support.h"

namespace mi = vorn_core::midi_input;

namespace {

std::vector<int> random_packet(std::mt19937& rng) {
  std::vector<int> p;
  const int count = 1 + static_cast<int>(rng() % 6);
  auto data = [&] { return static_cast<int>(rng() % 128); };
  for (int i = 0; i < count; ++i) {
    switch (rng() % 8) {
      case 0: {  // system exclusive
        p.push_back(240);
        for (int n = static_cast<int>(rng() % 4); n > 0; --n) p.push_back(data());
        p.push_back(247);
        break;
      }
      case 1: {  // system common: time code, song position, song select, tune request
        const int kinds[] = {241, 242, 243, 246};
        const int kind = kinds[rng() % 4];
        p.push_back(kind);
        const int n = kind == 242 ? 2 : kind == 246 ? 0 : 1;
        for (int k = 0; k < n; ++k) p.push_back(data());
        break;
      }
      default: {  // a channel message, sometimes cut short by the next status
        const int kind = 0x80 + 0x10 * static_cast<int>(rng() % 7);
        p.push_back(kind | static_cast<int>(rng() % 16));
        int n = (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
        if (rng() % 5 == 0 && i + 1 < count) n -= 1;
        for (int k = 0; k < n; ++k) p.push_back(data());
      }
    }
  }
  return p;
}

TEST(MidiPacketsPeer, SameChannelMessagesAsMido) {
  if (vorn_core_test::run("/usr/bin/python3 -c 'import mido' >/dev/null 2>&1") != 0)
    GTEST_FAIL() << "python3-mido is missing (scripts/install-deps installs it)";
  std::mt19937 rng(1210);
  std::vector<std::vector<int>> packets;
  for (int i = 0; i < 2000; ++i) packets.push_back(random_packet(rng));

  vorn_core_test::TempFolder tmp;
  std::string input;
  for (const auto& p : packets) {
    for (int b : p) input += std::to_string(b) + " ";
    input += "\n";
  }
  vorn_core_test::write_file(tmp.path / "packets.txt", input);
  const std::string script = std::string(VORN_TEST_DATA_DIR) + "/mido_oracle.py";
  ASSERT_EQ(vorn_core_test::run("/usr/bin/python3 " + vorn_core_test::shell_quote(script) + " < " +
                                vorn_core_test::shell_quote((tmp.path / "packets.txt").string()) + " > " +
                                vorn_core_test::shell_quote((tmp.path / "mido.txt").string())),
            0);
  std::istringstream peer(vorn_core_test::read_file(tmp.path / "mido.txt"));
  std::string line;
  for (const auto& p : packets) {
    ASSERT_TRUE(std::getline(peer, line));
    const std::vector<double> bytes(p.begin(), p.end());
    std::string ours;
    for (const auto& m : mi::parse_packet(bytes, 0).messages) {
      if (!ours.empty()) ours += ";";
      ours += std::to_string(int(m.status)) + " " + std::to_string(int(m.data1)) + " " + std::to_string(int(m.data2));
    }
    ASSERT_EQ(ours, line) << "a packet of " << p.size() << " bytes";
  }
}

}  // namespace
