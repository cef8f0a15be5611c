/*
 * Translates drum sample actions for the host, and the host's receipts and snapshots for the view.
 * An action is taken by value and visited by mutable reference, so its strings, path and kit sound
 * can be moved out; receipts and snapshots come by const reference and are copied.
 */
#include "native-window/src/view/convert/drum_samples.h"

#include <type_traits>

namespace vorn_native_window::view {

namespace host = vorn_native_audio::control::drum_samples;

// The pad loop below indexes both pads arrays with the view's count.
static_assert(drum_samples::pad_count == host::pad_count);

host::DrumSampleAction host_of(drum_samples::DrumSampleAction action) {
  namespace a = drum_samples::action;
  // The lambda names its return type because std::visit needs the same one from every alternative,
  // while each branch builds a different action.
  return std::visit(
      [](auto& k) -> host::DrumSampleAction {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, a::SetPadSample>) {
          return host::action::SetPadSample{k.voice, std::move(k.path)};
        } else if constexpr (std::is_same_v<K, a::ClearPadSample>) {
          return host::action::ClearPadSample{k.voice};
        } else if constexpr (std::is_same_v<K, a::SaveKit>) {
          return host::action::SaveKit{std::move(k.name)};
        } else if constexpr (std::is_same_v<K, a::UpdateKit>) {
          return host::action::UpdateKit{std::move(k.id)};
        } else if constexpr (std::is_same_v<K, a::LoadKit>) {
          return host::action::LoadKit{std::move(k.id)};
        } else if constexpr (std::is_same_v<K, a::RenameKit>) {
          return host::action::RenameKit{std::move(k.id), std::move(k.name)};
        } else if constexpr (std::is_same_v<K, a::DeleteKit>) {
          return host::action::DeleteKit{std::move(k.id)};
        } else {
          // An action added to the variant without a branch of its own lands here and fails to
          // compile, rather than being treated as AdoptKit.
          static_assert(std::is_same_v<K, a::AdoptKit>);
          return host::action::AdoptKit{std::move(k.name), std::move(k.sound)};
        }
      },
      action);
}

drum_samples::DrumSampleReceipt own(const host::DrumSampleReceipt& receipt) {
  return {receipt.kit, receipt.revision, receipt.existing};
}

drum_samples::DrumSampleSnapshot own(const host::DrumSampleSnapshot& snapshot) {
  drum_samples::DrumSampleSnapshot out;
  for (std::size_t p = 0; p < drum_samples::pad_count; ++p) {
    // Only samples are written. A pad with another source keeps the value it was built with,
    // Synth, the first alternative of the view's variant.
    if (const auto* sample = std::get_if<host::PadSource::Sample>(&snapshot.pads[p].source)) {
      out.pads[p].source = drum_samples::PadSource::Sample{sample->name, sample->missing, sample->loading};
    }
  }
  out.importing = snapshot.importing;
  out.notice = snapshot.notice;
  out.kits.reserve(snapshot.kits.size());
  for (const auto& k : snapshot.kits) out.kits.push_back({k.id, k.name, k.user});
  return out;
}

}  // namespace vorn_native_window::view
