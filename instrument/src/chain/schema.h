// The JSON Schema (2020-12) definitions of the two fields' chains as agents
// write them into characters and definitions: one per block kind, generated
// from the chain core's parameter tables, with the parameter formula, the
// field lists and sections and the field's words. The character schema and
// the stored definition schema hold them under the same names. Pure; every
// call builds the same value.
#pragma once

#include <string_view>

#include "base/src/json.h"

namespace vorn_instrument::chain {

// The 35 definitions by name, in order.
vorn_base::json::Value schema_defs();

// The fields a sample kind's blocks may stand in, by the kind's sample name:
// true for attitude, then for environment.
struct SampleFields {
  bool attitude = true;
  bool environment = false;
};
SampleFields sample_fields(std::string_view sample_name) noexcept;

// The stored `vorn.instrument/1` schema (instrument/data/schema/), served as
// written; its copies of the 35 generated definitions equal `schema_defs()`.
std::string_view instrument_schema_text() noexcept;
// The same text parsed, once per process: a constant of the build that its
// readers copy from rather than parse again. Safe from any thread.
const vorn_base::json::Value& instrument_schema();

// The `vorn.character/1` schema: the generated definitions, then the stored
// schema's "name", and one branch per field. A fresh value on every call.
vorn_base::json::Value character_schema();

}  // namespace vorn_instrument::chain
