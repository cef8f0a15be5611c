// Feeds arbitrary bytes as an output device identifier (and as a display
// name) to the output backend's `prepare` and `connected`, over a device
// layer that records what it was asked: nothing may crash, and a stream is
// only ever built on a device the layer listed, whatever the text names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "native-audio/src/device/native.h"
#include "platform/src/audio/device.h"
#include "test-support/src/host/fake_glue.h"

namespace {

namespace audio = vorn_platform::audio;
using vorn_native_audio::device::Native;
using vorn_test::host::FakeGlue;

constexpr std::string_view listed[] = {"virtual:default", "virtual:usb", "alsa:null"};

bool is_listed(std::string_view id) {
  for (auto l : listed) {
    if (l == id) return true;
  }
  return false;
}

class Idle final : public audio::Stream {
 public:
  vorn_base::Result<void> play() override { return {}; }
};

class FakeDevice final : public audio::Device {
 public:
  explicit FakeDevice(std::string id) : id_(std::move(id)), name_("Device " + id_) {}
  const std::string& id() const noexcept override { return id_; }
  const std::string& name() const noexcept override { return name_; }
  bool supports_output() const noexcept override { return true; }
  vorn_base::Result<audio::DefaultConfig> default_output_config() const override {
    return audio::DefaultConfig{2, 48'000, audio::SampleFormat::F32, audio::BufferRange{64, 4'096}};
  }
  vorn_base::Result<std::vector<audio::OutputConfig>> output_configs() const override { return {}; }
  vorn_base::Result<std::unique_ptr<audio::Stream>> build_output_stream(const audio::StreamConfig&, audio::SampleFormat,
                                                                         std::unique_ptr<audio::DataCallback>,
                                                                         std::unique_ptr<audio::ErrorCallback>,
                                                                         std::chrono::nanoseconds) override {
    // The one property: only a listed device is ever opened.
    if (!is_listed(id_)) std::abort();
    return std::make_unique<Idle>();
  }

 private:
  std::string id_;
  std::string name_;
};

class RecordingLayer final : public audio::Backend {
 public:
  vorn_base::Result<std::vector<std::shared_ptr<audio::Device>>> devices() override {
    std::vector<std::shared_ptr<audio::Device>> out;
    for (auto l : listed) out.push_back(std::make_shared<FakeDevice>(std::string(l)));
    return out;
  }
  std::shared_ptr<audio::Device> default_output() override { return std::make_shared<FakeDevice>("virtual:default"); }
  std::shared_ptr<audio::Device> find(std::string_view id) override {
    if (!audio::parses_as_device_id(id)) std::abort();  // unparsed text reached the layer
    return is_listed(id) ? std::make_shared<FakeDevice>(std::string(id)) : nullptr;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const auto layer = std::make_shared<RecordingLayer>();
  Native<FakeGlue> native(layer, std::make_shared<vorn_test::host::GlueCounters>(), {});
  const std::uint32_t rate = size > 0 ? 8'000u + data[0] * 1'000u : 48'000u;
  if (auto prepared = native.prepare(text, rate, static_cast<std::uint32_t>(size))) (void)(*prepared)->close();
  (void)native.connected(text, text);
  (void)native.connected(std::nullopt, text);
  return 0;
}
