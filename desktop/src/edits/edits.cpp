#include "desktop/src/edits/edits.h"

#include <exception>
#include <string>

#include "core/src/looper/region_clip/clip.h"

namespace vorn_desktop::edits {

namespace protocol = vorn_desktop_protocol;

namespace {

std::optional<protocol::EditRefusal> refusal_of(std::uint8_t code) {
  switch (code) {
    case 0:
      return protocol::EditRefusal::Revision;
    case 1:
      return protocol::EditRefusal::Pass;
    case 2:
      return protocol::EditRefusal::Engine;
    default:
      return std::nullopt;
  }
}

}  // namespace

vorn_base::Result<protocol::EditReceipt> receipt(
    const vorn_native_audio::control::loop_host::NoteActionResult& answer) {
  protocol::EditReceipt out;
  out.revision = answer.revision;
  out.accepted = answer.accepted;
  out.refusal = refusal_of(answer.refusal);
  if (answer.outcome) {
    out.selection = answer.outcome->selection;
    out.region = answer.outcome->region;
  }
  if (answer.clip) {
    try {
      out.clipboard = vorn_core::looper::region_clip::to_value(*answer.clip);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }
  return out;
}

}  // namespace vorn_desktop::edits
