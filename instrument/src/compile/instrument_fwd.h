// The compiled instrument by name only, for a header that passes one by
// reference or pointer, or holds one boxed: such a header need not compile
// the whole record and every family plan behind it.
#pragma once

namespace vorn_instrument::compile {

struct CompiledInstrument;
struct ControlError;

}  // namespace vorn_instrument::compile
