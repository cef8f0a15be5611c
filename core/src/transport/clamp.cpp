/*
 * Forwards to the exported helper, so both clamp a tempo alike.
 */
#include "core/src/transport/clamp.h"

#include "core/src/exported/helpers.h"

namespace vorn_core::transport {

double clamp_tempo(double tempo) noexcept { return vorn_transport_clamp_tempo(tempo); }

}  // namespace vorn_core::transport
