/*
 * Prints the two acknowledgement enums by enumerator name, falling back to the number.
 */
#include "audio-render/src/commands/packet.h"

namespace vorn_audio_render {

std::ostream& operator<<(std::ostream& out, Applied applied) {
  switch (applied) {
    case Applied::Ok: return out << "Ok";
    case Applied::Stale: return out << "Stale";
    case Applied::Rejected: return out << "Rejected";
  }
  // Reached only by a value without an enumerator: 3 prints as Applied(3). Without the cast, the
  // operator would call itself.
  return out << "Applied(" << static_cast<int>(applied) << ")";
}

std::ostream& operator<<(std::ostream& out, SampleOperation operation) {
  switch (operation) {
    case SampleOperation::Install: return out << "Install";
    case SampleOperation::Evict: return out << "Evict";
    case SampleOperation::Retire: return out << "Retire";
  }
  return out << "SampleOperation(" << static_cast<int>(operation) << ")";
}

}  // namespace vorn_audio_render
