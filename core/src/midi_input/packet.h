// MIDI bytes to complete channel messages. Bytes travel as numbers, the way
// the MIDI input's dynamic values carry them. `parse_packet` is for sources
// that send whole messages per packet: it keeps only the running status from
// one packet to the next. `StreamParser` is for byte sources that may split a
// message anywhere (raw MIDI, files, pipes): it carries pending data bytes
// across chunks too, so a note-off split over two reads is not lost.
// Pure logic; parsing allocates only the message list.
#pragma once

#include <span>
#include <vector>

namespace vorn_core::midi_input {

struct Message {
  double status = 0.0;  // the number that set the running status
  double data1 = 0.0;
  double data2 = 0.0;  // 0 for messages with one data byte
  friend bool operator==(const Message&, const Message&) = default;
};

struct PacketParser {
  std::vector<double> data;  // the data bytes of the message being collected
  std::vector<Message> messages;
  double running = 0.0;  // 0: none

  void push(double x);
};

struct Parsed {
  std::vector<Message> messages;
  double running = 0.0;
};

// Data bytes of an unfinished message are dropped; its status survives as the
// running status.
Parsed parse_packet(std::span<const double> packet, double running);

// -2 .. +2 semitones from the two 7-bit halves; both ends are reached exactly.
double bend_semitones(double lsb, double msb);

class StreamParser {
 public:
  // Appends the messages the chunk completes.
  void feed(std::span<const double> chunk, std::vector<Message>& out);
  double running() const noexcept { return parser_.running; }

 private:
  PacketParser parser_;
};

}  // namespace vorn_core::midi_input
