// The one failure of document files: a refusal of the format, a document of a
// newer VORN, or a failed read or write. Its text is the sentence the user
// reads; it owns its texts and keeps no underlying error.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "base/src/result.h"

namespace vorn_file::error {

struct Refused {
  std::string entry;   // an entry name, "archive", or "entry " and a 1-based record number
  std::string reason;  // a verb phrase, no capital, no full stop
  friend bool operator==(const Refused&, const Refused&) = default;
};
struct Newer {
  std::string what;  // "song", "instrument", "kit" or "file"
  friend bool operator==(const Newer&, const Newer&) = default;
};
struct Io {
  std::string path;
  std::string message;
  friend bool operator==(const Io&, const Io&) = default;
};

struct Error {
  std::variant<Refused, Newer, Io> value;

  static Error refused(std::string_view subject, std::string_view reason) {
    return {Refused{std::string(subject), std::string(reason)}};
  }
  static Error newer(std::string_view what) { return {Newer{std::string(what)}}; }
  static Error io(std::string_view subject, std::string_view message) {
    return {Io{std::string(subject), std::string(message)}};
  }
  // Only the system's message is kept, never the code.
  static Error io(std::string_view subject, std::error_code error) { return io(subject, error.message()); }

  // "VORN file: kit.json does not name the kit.", "This kit was made by a
  // newer VORN. Update VORN to open it.", "takes/a.wav: …".
  std::string text() const;
  // The variant and its fields, for logs and test failures.
  std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T = void>
using Result = vorn_base::Result<T, Error>;

}  // namespace vorn_file::error

namespace vorn_file {
using error::Error;
using error::Result;
}  // namespace vorn_file
