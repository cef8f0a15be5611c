/*
 * Gathers numbers into channel messages: a status number sets `running` and empties the pending
 * data, and the numbers after it collect until that status has as many as it needs. `parse_packet`
 * starts a fresh parser from the caller's running status; `StreamParser` keeps one parser and
 * empties its message list after each number.
 */
#include "core/src/midi_input/packet.h"

#include <cmath>

#include "base/src/saturate.h"

namespace vorn_core::midi_input {

void PacketParser::push(double x) {
  if (x >= 248) return;  // real-time bytes may stand inside a message
  if (x >= 240) {
    running = 0.0;
    data.clear();
    return;
  }
  if (std::isfinite(x) && (vorn_base::wrap_u32(x) & 0x80U)) {
    running = x;
    data.clear();
    return;
  }
  if (running == 0.0) return;
  data.push_back(x);
  // 0xC0 to 0xDF take one data byte: 0xC5 & 0xE0 is 0xC0, while 0x90 & 0xE0 is 0x80 and takes two.
  const std::size_t needs = (vorn_base::wrap_u32(running) & 0xE0U) == 0xC0U ? 1 : 2;
  if (data.size() == needs) {
    messages.push_back(Message{running, data[0], needs == 2 ? data[1] : 0.0});
    data.clear();
  }
}

Parsed parse_packet(std::span<const double> packet, double running) {
  PacketParser parser;
  parser.running = (running == 0.0 || running != running) ? 0.0 : running;
  for (double x : packet) parser.push(x);
  return Parsed{std::move(parser.messages), parser.running};
}

double bend_semitones(double lsb, double msb) {
  const double v = static_cast<double>((vorn_base::wrap_u32(lsb) & 0x7FU) + 128U * (vorn_base::wrap_u32(msb) & 0x7FU));
  // The centre, 8192 (lsb 0, msb 64), gives 0. Zero lies 8192 below it but 16383 only 8191 above,
  // hence the two divisors.
  return v < 8192 ? (v - 8192) / 8192 * 2 : (v - 8192) / 8191 * 2;
}

void StreamParser::feed(std::span<const double> chunk, std::vector<Message>& out) {
  for (double x : chunk) {
    parser_.push(x);
    if (!parser_.messages.empty()) {
      out.push_back(parser_.messages.back());
      parser_.messages.clear();
    }
  }
}

}  // namespace vorn_core::midi_input
