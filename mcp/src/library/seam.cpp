#include "mcp/src/library/seam.h"

#include "instrument/src/library/open.h"
#include "base/src/unicode.h"

namespace vorn_mcp::library {
namespace {

Seam& current() {
  static Seam table = standard();
  return table;
}

// 1-64 bytes of a-z, 0-9, "_" and "-", starting with a-z.
bool id_rule(std::string_view id) {
  if (id.empty() || id.size() > 64 || id[0] < 'a' || id[0] > 'z') return false;
  for (const char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

Rejection one_issue(std::string file, std::string message) {
  return Rejection{{Issue{std::move(file), std::move(message), std::nullopt}}};
}

}  // namespace

Seam standard() {
  Seam s;
  s.valid_id = id_rule;
  s.bundled = [](std::string_view) -> std::optional<std::string_view> { return std::nullopt; };
  s.suite = [](std::string_view) -> std::optional<std::string_view> { return std::nullopt; };
  s.suite_position = [](std::string_view) -> std::optional<std::size_t> { return std::nullopt; };
  s.compile = [](std::string_view) -> Compiled {
    return std::unexpected(vorn_instrument::error::DefinitionError::make(
        vorn_instrument::error::ErrorKind::Unsupported, "$", "this build has no instrument compiler"));
  };
  s.chain_of = [](const vorn_instrument::compile::CompiledInstrument&)
      -> const vorn_instrument::chain::CompiledChain* { return nullptr; };
  s.check_folder = [](const std::filesystem::path&) -> Checked {
    return one_issue("definition.json", "this build has no instrument folder check");
  };
  s.check = [](const Candidate&, const std::filesystem::path&, const std::vector<MemoryFile>&) -> Checked {
    return one_issue("definition.json", "this build has no instrument folder check");
  };
  s.check_character = [](std::string_view file_name, std::string_view text) -> std::optional<Issue> {
    auto compiled = vorn_instrument::chain::compile_character(text);
    if (!compiled) return Issue{std::string(file_name), compiled.error().message, compiled.error().path};
    const std::string expected = compiled->id + ".json";
    if (file_name != expected) {
      return Issue{std::string(file_name),
                   "the id is '" + compiled->id + "', but the file is '" + std::string(file_name) + "'; name it " +
                       expected,
                   "$.id"};
    }
    if (vorn_instrument::chain::character(compiled->id)) {
      return Issue{std::string(file_name),
                   "'" + compiled->id + "' is a shipped character's id; the shipped one is used, so give this one "
                                        "another id",
                   "$.id"};
    }
    return std::nullopt;
  };
  s.read_json = [](const std::filesystem::path& folder,
                   std::string_view name) -> std::variant<std::monostate, std::string, Rejection> {
    namespace lib = vorn_instrument::library;
    auto file = lib::open_under(folder, name, 4194304);
    if (!file) {
      if (file.error().fault == lib::OpenFault::Missing || file.error().fault == lib::OpenFault::NotFile) {
        return std::monostate{};
      }
      return one_issue(std::string(name), file.error().message);
    }
    auto text = lib::read_all(*file, 4194304);
    if (!text) return one_issue(std::string(name), text.error().message);
    if (!vorn_base::unicode::is_valid_utf8(*text)) return one_issue(std::string(name), "is not UTF-8 text");
    if (auto parsed = vorn_base::json::parse(*text); !parsed) {
      return one_issue(std::string(name), "is not valid JSON: " + parsed.error());
    }
    return std::move(*text);
  };
  return s;
}

const Seam& seam() { return current(); }

Override::Override(Seam replacement) : previous_(std::move(current())) { current() = std::move(replacement); }
Override::~Override() { current() = std::move(previous_); }

}  // namespace vorn_mcp::library
