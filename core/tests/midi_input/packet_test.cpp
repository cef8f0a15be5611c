/*
 * Checks the MIDI byte parser in its two forms. parse_packet takes one packet with the running
 * status going in and returns the messages with the status coming out, while StreamParser also
 * carries an unfinished message from one feed to the next. The last test checks how two bend data
 * bytes become semitones.
 */
#include "core/src/midi_input/packet.h"

#include <gtest/gtest.h>

#include <vector>

namespace mi = vorn_core::midi_input;
using mi::Message;
using Bytes = std::vector<double>;
using Messages = std::vector<Message>;

namespace {

TEST(MidiPackets, TheParsingList) {
  struct Case {
    Bytes packet;
    double running;
    Messages want;
    double running_after;
  };
  const Case cases[] = {
      {{144, 60, 100, 62, 0}, 0, {{144, 60, 100}, {144, 62, 0}}, 144},
      {{64, 90}, 144, {{144, 64, 90}}, 144},
      {{192, 5, 6}, 0, {{192, 5, 0}, {192, 6, 0}}, 192},
      {{208, 40}, 0, {{208, 40, 0}}, 208},
      {{144, 248, 60, 254, 100}, 0, {{144, 60, 100}}, 144},
      {{144, 60, 240, 1, 2, 3, 247, 100}, 0, {}, 0},
      {{241, 3}, 144, {}, 0},
      {{242, 1, 2}, 0, {}, 0},
      {{60, 100}, 0, {}, 0},
      {{60, 100}, -0.0, {}, 0},
      {{144, 60}, 0, {}, 144},
      {{100}, 144, {}, 144},  // the data byte pending from before is not kept
      {{61, 100}, 144, {{144, 61, 100}}, 144},
      {{255, 224, 0, 64}, 0, {{224, 0, 64}}, 224},
  };
  for (const auto& c : cases) {
    const mi::Parsed p = mi::parse_packet(c.packet, c.running);
    EXPECT_EQ(p.messages, c.want) << c.packet.size() << " bytes from " << c.packet[0];
    EXPECT_EQ(p.running, c.running_after) << c.packet[0];
  }
}

TEST(MidiPackets, StreamFormKeepsSplitMessages) {
  mi::StreamParser stream;
  Messages out;
  // 100 completes {144, 60, 100}; 61 waits under running status 144; 248 is skipped without losing
  // it, so 0 completes {144, 61, 0}; 128 then starts the last message.
  const Bytes a{144, 60}, b{100}, c{61}, d{248, 0, 128}, e{60, 0};
  for (const Bytes* chunk : {&a, &b, &c, &d, &e}) stream.feed(*chunk, out);
  EXPECT_EQ(out, (Messages{{144, 60, 100}, {144, 61, 0}, {128, 60, 0}}));
  EXPECT_EQ(stream.running(), 128);
}

TEST(MidiPackets, BendSemitones) {
  EXPECT_EQ(mi::bend_semitones(0, 64), 0.0);
  EXPECT_EQ(mi::bend_semitones(0, 0), -2.0);
  EXPECT_EQ(mi::bend_semitones(127, 127), 2.0);
  // 96 * 128 is 12288, 4096 above the centre of 8192.
  EXPECT_EQ(mi::bend_semitones(0, 96), 4096.0 / 8191 * 2);
  EXPECT_EQ(mi::bend_semitones(128 + 127, 256 + 127), 2.0);  // only the low seven bits count
}

}  // namespace
