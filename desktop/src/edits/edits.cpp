#include "desktop/src/edits/edits.h"

#include <exception>
#include <string>

#include "core/src/looper/region_clip/clip.h"

namespace vorn_desktop::edits {

namespace protocol = vorn_desktop_protocol;

namespace {

std::optional<protocol::EditRefusal> refusal_of(std::optional<vorn_native_window::view::NoteRefusal> refusal) {
  using vorn_native_window::view::NoteRefusal;
  if (!refusal) return std::nullopt;
  switch (*refusal) {
    case NoteRefusal::Revision:
      return protocol::EditRefusal::Revision;
    case NoteRefusal::Pass:
      return protocol::EditRefusal::Pass;
    case NoteRefusal::Engine:
      return protocol::EditRefusal::Engine;
  }
  return std::nullopt;
}

}  // namespace

vorn_base::Result<protocol::EditReceipt> receipt(const vorn_native_window::view::NoteActionAnswer& answer) {
  protocol::EditReceipt out;
  out.revision = answer.revision;
  out.accepted = answer.accepted;
  out.refusal = refusal_of(answer.refusal);
  out.selection = answer.selection;
  out.region = answer.region;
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
