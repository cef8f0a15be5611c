// The JSON form of the published looper state and the timeline records.
// Each record has a value writer; its compact text is `json::dump` of that
// value, so the two always agree. Keys are written in the records' order; a
// number that is not finite is written as null.
//
// Pure; the writers allocate only what they return.
#pragma once

#include <string>

#include "base/src/json.h"
#include "core/src/looper/records.h"

namespace vorn_core::looper {

vorn_base::json::Value to_value(const Publication& p);
vorn_base::json::Value to_value(const Cycle& c);
vorn_base::json::Value to_value(const TrackInfo& t);
vorn_base::json::Value to_value(const Region& r);
vorn_base::json::Value to_value(const DrawnNote& n);
vorn_base::json::Value to_value(const Take& t);
vorn_base::json::Value to_value(const TakeGroup& g);

template <class T>
std::string to_text(const T& record) {
  return vorn_base::json::dump(to_value(record));
}

}  // namespace vorn_core::looper
