// One environment variable set (or removed) for a scope, and put back as it
// was at its end. Tests of code that reads the environment at each call.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace vorn_test {

struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  // None removes the variable for the scope.
  ScopedEnv(std::string variable, const std::optional<std::string>& value) : name(std::move(variable)) {
    if (const char* v = ::getenv(name.c_str())) old = v;
    put(value);
  }
  ~ScopedEnv() { put(old); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void put(const std::optional<std::string>& value) const {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
};

}  // namespace vorn_test
