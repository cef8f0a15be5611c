// The host's trace logs: what happened (events) and what was asked of the
// renderer and the library (commands), as JSON records for the session
// report. A bounded log keeps its first 4096 records and counts the rest; an
// unbounded one (a finite session's) keeps every record.
//
// Plain fields of the host, used only by the thread that owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/src/json.h"

namespace vorn_native_audio::control {

inline constexpr std::size_t trace_bound = 4096;

inline constexpr const char* queue_full = "Control queue full; no command was silently dropped.";

struct Log {
  std::vector<vorn_base::json::Value> rows;
  std::uint64_t total = 0;  // every record offered, kept or not

  // Whether the next record would be kept.
  bool keeps(bool bounded) const noexcept { return !bounded || rows.size() < trace_bound; }
  void append(vorn_base::json::Value record, bool bounded) {
    ++total;
    if (keeps(bounded)) rows.push_back(std::move(record));
  }
  // As `append`, building the record only when it is kept: a full bounded
  // log counts the note paths' records without building each to throw away.
  template <class Make>
  void append_with(bool bounded, Make&& make) {
    if (keeps(bounded)) {
      append(make(), bounded);
    } else {
      ++total;
    }
  }
};

}  // namespace vorn_native_audio::control
