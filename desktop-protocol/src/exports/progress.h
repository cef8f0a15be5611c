// How the running export is doing and how the last one ended, and what a
// finished export wrote. Written only; every key is always written, an absent
// value as null, except a receipt's "missingTakes", left out when absent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop-protocol/src/exports/request.h"
#include "desktop-protocol/src/state/write.h"

namespace vorn_desktop_protocol::exports {

// Sends the same word that read_kind accepts, since both directions use the one table in
// request.cpp; a kind the page sent as "flac" comes back to it as "flac".
template <typename Writer>
void put(Writer& out, ExportKind kind) {
  out.string(text(kind));
}

// The enumerator's value is the position of its word in text(), so both lists must change together
// and in the same order: Rendering is 2 and gives "rendering".
enum class ExportPhase : std::uint8_t { Choosing, Preparing, Rendering, Finishing };
inline std::string_view text(ExportPhase v) noexcept {
  // The size is written out, so a word left out would compile and leave an empty name at the end,
  // and a fifth phase needs the 4 raised along with its word.
  constexpr std::array<std::string_view, 4> texts{"choosing", "preparing", "rendering", "finishing"};
  return texts[static_cast<std::size_t>(v)];
}
template <typename Writer>
void put(Writer& out, ExportPhase v) {
  out.string(text(v));
}

// Indexes its table in text() as ExportPhase does; Stopped is 2 and gives "stopped".
enum class ExportOutcome : std::uint8_t { Finished, Failed, Stopped };
inline std::string_view text(ExportOutcome v) noexcept {
  constexpr std::array<std::string_view, 3> texts{"finished", "failed", "stopped"};
  return texts[static_cast<std::size_t>(v)];
}
template <typename Writer>
void put(Writer& out, ExportOutcome v) {
  out.string(text(v));
}

struct ExportReceipt {
  ExportKind kind = ExportKind::Midi;
  std::string path;
  std::string folder;
  double seconds = 0;
  std::optional<std::uint32_t> missing_takes;
};
template <typename Writer>
void put(Writer& out, const ExportReceipt& r) {
  out.begin_object();
  write::member(out, "kind", r.kind);
  write::member(out, "path", r.path);
  write::member(out, "folder", r.folder);
  write::member(out, "seconds", r.seconds);
  // Presence decides, not the value: a count of 0 is still written as 0, and only an empty
  // optional drops the key.
  if (r.missing_takes) write::member(out, "missingTakes", *r.missing_takes);
  out.end_object();
}

struct ExportRenders {
  std::uint32_t done = 0;
  std::uint32_t total = 0;
};
template <typename Writer>
void put(Writer& out, const ExportRenders& r) {
  out.begin_object();
  write::member(out, "done", r.done);
  write::member(out, "total", r.total);
  out.end_object();
}

// Three fields may be unknown while an export runs; they go out as null instead of disappearing,
// so the page sees the same keys in every phase.
struct ExportProgress {
  ExportKind kind = ExportKind::Midi;
  std::string name;
  ExportPhase phase = ExportPhase::Choosing;
  std::optional<double> fraction;
  std::optional<ExportRenders> renders;  // only for an export of several renders
  std::optional<double> started;         // milliseconds since the Unix epoch; none while choosing
};
template <typename Writer>
void put(Writer& out, const ExportProgress& r) {
  out.begin_object();
  write::member(out, "kind", r.kind);
  write::member(out, "name", r.name);
  write::member(out, "phase", r.phase);
  write::member(out, "fraction", r.fraction);
  write::member(out, "renders", r.renders);
  write::member(out, "started", r.started);
  out.end_object();
}

// The outcome does not decide which keys are written: receipt, message and fraction go out
// whatever it is. A record left at its defaults reads as "finished" with a null receipt, so
// whoever fills it must set the outcome for a failed or stopped export.
struct ExportEnded {
  std::uint32_t id = 0;
  ExportKind kind = ExportKind::Midi;
  std::string name;
  ExportOutcome outcome = ExportOutcome::Finished;
  std::optional<ExportReceipt> receipt;
  std::optional<std::string> message;
  std::optional<double> fraction;
  double took = 0;  // seconds
};
template <typename Writer>
void put(Writer& out, const ExportEnded& r) {
  out.begin_object();
  write::member(out, "id", r.id);
  write::member(out, "kind", r.kind);
  write::member(out, "name", r.name);
  write::member(out, "outcome", r.outcome);
  write::member(out, "receipt", r.receipt);
  write::member(out, "message", r.message);
  write::member(out, "fraction", r.fraction);
  write::member(out, "took", r.took);
  out.end_object();
}

}  // namespace vorn_desktop_protocol::exports
