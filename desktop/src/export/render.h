// What a song export renders with (the sample rate, the output format, the
// render setup) and the render of one file on a thread of its own
// ("vorn-export", at the utility class), fed into the export's progress and
// turned into the receipt the page gets or the sentence it shows.
//
// `render_rate`, `format_code` and `receipt` are pure. `render` is
// awaited by the export command: the thread owns its job and reports through
// `Progress`; the wait for its end runs on a blocking thread of the runtime.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/src/result.h"
#include "base/src/thread_name.h"
#include "desktop-protocol/src/exports/progress.h"
#include "desktop-protocol/src/exports/request.h"
#include "desktop/src/export/progress.h"
#include "native-window/src/export/render.h"
#include "platform/src/tasks/job.h"
#include "platform/src/tasks/runtime.h"

namespace vorn_desktop {
struct Desktop;
}

namespace vorn_desktop::exports {

namespace text {
inline constexpr std::string_view rate = "Choose 44.1, 48 or 96 kHz, or the device's rate.";
inline constexpr std::string_view unexpected = "The export stopped unexpectedly.";
}  // namespace text

// The rate asked for (44100, 48000 or 96000; the lossy kinds and films go no
// higher than 48000), or the device's when none was asked for; a film's
// sound is 44100 or 48000.
vorn_base::Result<std::uint32_t> render_rate(std::optional<std::uint32_t> requested, std::uint32_t device,
                                             vorn_desktop_protocol::exports::ExportKind kind);

// The audio writer's format for a single-file audio kind; none for the rest.
std::optional<vorn_native_window::exports::render::AudioFormat> format_code(
    vorn_desktop_protocol::exports::ExportKind kind, bool float_samples);

// The receipt of a file or folder written at `path`.
vorn_desktop_protocol::exports::ExportReceipt receipt(vorn_desktop_protocol::exports::ExportKind kind,
                                                      const std::filesystem::path& path, double seconds,
                                                      std::uint32_t missing_takes);

// Everything the render thread owns.
struct RenderJob {
  vorn_native_window::exports::render::Song song;  // set up at the export's rate
  std::string name;  // the song's name inside the file
  std::filesystem::path destination;
  progress::Flag stop;
  progress::Progress progress;
  std::optional<vorn_native_window::exports::render::AudioFormat> format;
  vorn_desktop_protocol::exports::ExportKind kind = vorn_desktop_protocol::exports::ExportKind::Midi;
};

// (seconds, missing takes), or the writer's sentence.
using Outcome = vorn_base::Result<std::pair<double, std::uint32_t>>;

// The render thread's work, on the calling thread.
Outcome render_file(RenderJob job);

// The writers' own stop sentence becomes the one the page shows.
std::string stop_text(std::string error);

// The stages of a single-file render as the export's progress shows them.
vorn_native_window::exports::render::Stages stages(const progress::Progress& progress);

// `body` on a thread of its own named `name`, awaited from a blocking thread:
// its answer, "The export stopped unexpectedly." when it threw, or the
// system's sentence when no thread could start.
template <class T>
vorn_platform::tasks::Job<vorn_base::Result<T>> on_thread(vorn_platform::tasks::Runtime& runtime, std::string name,
                                                          std::function<vorn_base::Result<T>()> body) {
  std::promise<vorn_base::Result<T>> promise;
  std::future<vorn_base::Result<T>> outcome = promise.get_future();
  std::thread thread;
  try {
    thread = std::thread([name = std::move(name), body = std::move(body), promise = std::move(promise)]() mutable {
      vorn_base::set_current_thread_name(name);
      try {
        promise.set_value(body());
      } catch (...) {
        promise.set_value(std::unexpected(std::string(text::unexpected)));
      }
    });
  } catch (const std::system_error& e) {
    co_return std::unexpected(e.code().message());
  }
  // A named wait: g++ 12 destroys a temporary awaitable that owns values twice.
  auto waiting = runtime.blocking([thread = std::move(thread), outcome = std::move(outcome)]() mutable {
    thread.join();
    return outcome.get();
  });
  co_return co_await waiting;
}

// Renders on "vorn-export" and answers the receipt or the sentence; a
// finished file becomes the last export.
vorn_platform::tasks::Job<progress::Ending> render(vorn_platform::tasks::Runtime& runtime, RenderJob job,
                                                   const progress::Exports& exports);

}  // namespace vorn_desktop::exports
