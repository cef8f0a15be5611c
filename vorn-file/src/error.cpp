/*
 * Turns an `Error` into words in two ways, a sentence for the user and a field-by-field form for
 * logs, each by visiting the variant.
 */
#include "vorn-file/src/error.h"

#include "base/src/json.h"

namespace vorn_file::error {
namespace {

// Joins several lambdas into one overloaded callable. `std::visit` needs a match for every
// alternative, so a new kind of error does not compile until both functions handle it.
template <class... F>
struct Visit : F... {
  using F::operator()...;
};

std::string json_text(std::string_view text) {
  std::string out;
  vorn_base::json::append_quoted(out, text);
  return out;
}

}  // namespace

std::string Error::text() const {
  return std::visit(Visit{
                        [](const Refused& r) { return "VORN file: " + r.entry + " " + r.reason + "."; },
                        [](const Newer& n) { return "This " + n.what + " was made by a newer VORN. Update VORN to open it."; },
                        [](const Io& i) { return i.path + ": " + i.message; },
                    },
                    value);
}

// Texts are quoted as JSON, which keeps the bounds of each field visible.
std::string Error::debug() const {
  return std::visit(Visit{
                        [](const Refused& r) { return "Refused { entry: " + json_text(r.entry) + ", reason: " + json_text(r.reason) + " }"; },
                        [](const Newer& n) { return "Newer { what: " + json_text(n.what) + " }"; },
                        [](const Io& i) { return "Io { path: " + json_text(i.path) + ", message: " + json_text(i.message) + " }"; },
                    },
                    value);
}

}  // namespace vorn_file::error
