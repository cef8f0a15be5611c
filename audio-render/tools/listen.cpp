// Lists what tools/listen.py renders: every shipped instrument, and each
// stock suite instrument at the settings of every old id that migrates onto
// it, one JSON object a line:
//
//   {"name":"<id>" or "<suite id>-as-<old id>","instrument":"<id>","kit":false,"macros":{...},
//    "definition":"<the shipped definition text>"}
//
// The script renders each through the tool server's render_phrase, so a file
// sounds as an agent's render of the same id does; an id the tool server
// does not ship (a kit, a signature instrument) goes as its definition.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/json.h"
#include "instrument/src/builtins/shipped.h"
#include "instrument/src/compile/document.h"

namespace {

using namespace vorn_instrument;
using Value = vorn_base::json::Value;

}  // namespace

int main(int argc, char**) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: vorn_listen (lists the renders of tools/listen.py)\n");
    return 2;
  }
  int failures = 0;
  const auto line = [](std::string name, std::string_view id, bool kit, Value macros, std::string_view text) {
    Value out = Value::object();
    out["name"] = std::move(name);
    out["instrument"] = std::string(id);
    out["kit"] = kit;
    out["macros"] = std::move(macros);
    out["definition"] = std::string(text);
    std::printf("%s\n", vorn_base::json::dump(out).c_str());
  };
  const auto each = [&](std::string_view id, std::optional<std::string_view> text) {
    auto ci = compile::compile(*text);
    if (!ci) {
      std::fprintf(stderr, "%s: %s\n", std::string(id).c_str(), ci.error().text().c_str());
      ++failures;
      return;
    }
    const bool kit = ci->family() == compile::Kind::Percussion;
    line(std::string(id), id, kit, Value::object(), *text);
    if (!suite::suite(id)) return;
    for (const suite::Migration& m : suite::migrations()) {
      if (m.suite_id != id) continue;
      Value macros = Value::object();
      for (const auto& [macro, value] : m.settings) macros[std::string(macro)] = value;
      line(std::string(id) + "-as-" + std::string(m.old_id), id, kit, std::move(macros), *text);
    }
  };
  for (const auto id : builtins::ids) each(id, bundled(id));
  for (const auto id : suite::ids) each(id, suite::suite(id));
  for (const auto id : signature_ids) each(id, signature(id));
  for (const auto id : kits::ids) each(id, kits::kit(id));
  std::fflush(stdout);
  return failures == 0 ? 0 : 1;
}
