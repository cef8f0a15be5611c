// What `jq -c keys_unsorted` reads of a record: its keys in their written
// order, as the text jq prints ("" when jq does not run). Tests of records
// whose key order is part of their form ask jq, not our own reader.
#pragma once

#include <cstdio>
#include <string>

#include "base/src/json.h"

namespace vorn_test {

inline std::string jq_keys(const vorn_base::json::Value& record) {
  std::string text;
  for (const char c : record.dump()) {
    if (c == '\'') {
      text += "'\\''";
    } else {
      text += c;
    }
  }
  const std::string command = "printf '%s' '" + text + "' | jq -c keys_unsorted";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char line[1024] = {};
  while (std::fgets(line, sizeof line, pipe) != nullptr) out += line;
  ::pclose(pipe);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace vorn_test
