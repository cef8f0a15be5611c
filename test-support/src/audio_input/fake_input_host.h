// A scripted audio input layer for tests: devices with the default
// configurations a test gives them (any format, channel count or rate, or a
// failure), streams that fail to build with a given text, and streams that
// deliver a sine, a file's samples or silence from a thread of their own,
// paced on CLOCK_MONOTONIC and stamped with each buffer's capture instant.
// A test injects stream errors (an overrun, a lost device, refused
// permission) and may hold back what a dropped stream hands back (its
// callbacks, and with them whatever they own) until it says so.
//
// Threads: every member may be called from any thread. A stream's callbacks
// run on its own thread; `inject` runs the error callback on the caller's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/src/audio_input/device.h"

namespace vorn_test {

namespace audio_input = vorn_platform::audio_input;

struct FakeSignal {
  enum class Kind : std::uint8_t { Sine, Samples, Silence } kind = Kind::Sine;
  double frequency = 440.0;
  float amplitude = 0.5f;
  // Interleaved at the stream's channel count; played once, then silence.
  std::vector<float> samples;
};

struct FakeInputSpec {
  std::string id = "fake:mic";
  std::string name = "Fake microphone";
  bool supports_input = true;
  vorn_base::Result<audio_input::DefaultConfig> config = audio_input::DefaultConfig{};
  // What successive builds answer: a text refuses that build, an empty text
  // lets it through; builds past the list succeed.
  std::vector<std::string> build_answers;
  std::uint32_t default_period = 256;
  FakeSignal signal;
};

struct FakeBuild {
  std::string id;
  audio_input::StreamConfig config;
  audio_input::SampleFormat format = audio_input::SampleFormat::F32;
  bool built = false;
};

class FakeInputHost final : public audio_input::Backend {
 public:
  FakeInputHost();
  ~FakeInputHost() override;

  // Listed in the order added; the first added is the default unless set.
  void add(FakeInputSpec spec);
  void set_default(std::string id);
  void fail_listing(std::string text);

  vorn_base::Result<std::vector<std::shared_ptr<audio_input::Device>>> devices() override;
  std::shared_ptr<audio_input::Device> default_input() override;
  std::shared_ptr<audio_input::Device> find(std::string_view id) override;

  // Every build asked for, in order.
  std::vector<FakeBuild> builds() const;
  // Streams alive (built and not yet destroyed).
  std::size_t live_streams() const;
  // Buffers delivered by every stream so far.
  std::uint64_t buffers() const noexcept;

  // Runs the error callback of every live stream; a lost device or refused
  // permission also stops the stream's data callbacks.
  void inject(audio_input::ErrorKind kind);

  // While held, a destroyed stream keeps its callbacks here instead of
  // destroying them; `hand_back` destroys them.
  void hold_hand_back(bool hold);
  void hand_back();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vorn_test
