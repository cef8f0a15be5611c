// The persisted records read the host between ticks: everything here is a
// view of state the looper already published, so observing a record never
// runs the looper and never copies a document.
#include <memory>
#include <utility>
#include <variant>

#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

namespace lp = vorn_core::looper;

namespace {

// The looper's default tempo when nothing was published yet.
constexpr double no_looper_tempo = 120.0;

}  // namespace

std::uint64_t Host::loop_revision() const noexcept { return loop_ ? loop_->revision : 0; }

double Host::loop_tempo() const noexcept { return loop_ ? loop_->tempo : no_looper_tempo; }

std::shared_ptr<const lp::Document> Host::loop_document() const noexcept {
  if (!loop_ || !loop_->document || !loop_->document->has_value()) return nullptr;
  // Shares ownership with the snapshot: the document lives while either does.
  return std::shared_ptr<const lp::Document>(loop_->document, &**loop_->document);
}

lp::Mode Host::looper_mode() const noexcept {
  return loop_ && loop_->publication ? loop_->publication->state : lp::Mode::Empty;
}

lp::Phase Host::looper_phase() const noexcept {
  return loop_ && loop_->publication ? loop_->publication->phase : lp::Phase::Empty;
}

Result<bool> Host::load_loop(lp::Document document) {
  VORN_TRY(ran, loop_command(lp::Command::Load{std::move(document), {}}));
  const auto* flag = std::get_if<lp::Response::Flag>(&ran.response.kind);
  return flag != nullptr && flag->value;
}

}  // namespace vorn_native_audio::control
