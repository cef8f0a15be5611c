// Reads the bytes as Codex's config.toml and edits it in memory: no input
// crashes the reader or the editor; where toml++ reads the text too, both
// readers find the same values; a connect's text reads back connected and a
// disconnect's with no entry, every other value as it was; a file with
// servers of its own comes back from both byte for byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

// The Debian package's headers, compiled in whole here.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include "core/fuzz/input.h"
#include "desktop/src/assistant/codex/codex.h"

namespace {
namespace as = vorn_desktop::assistant;
namespace toml_ours = vorn_desktop::assistant::codex::toml;
using vorn_core::fuzz::require;

std::string digits_of(std::string_view t) {
  std::string out;
  for (const char c : t) {
    if (c != '_') out += c;
  }
  return out;
}

// A line ending inside a multi-line string may be kept or made one line
// feed: TOML leaves that to the reader.
std::string lines(std::string text) {
  for (std::size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos;) text.erase(at, 1);
  return text;
}

// One canonical text of a value, keys sorted, numbers as values.
std::string ours(const toml_ours::Node& n, bool skip_entry, int depth = 0) {
  using T = toml_ours::Type;
  switch (n.type) {
    case T::table: {
      std::vector<std::pair<std::string, std::string>> members;
      for (const auto& [k, v] : n.members) {
        if (skip_entry && depth == 1 && k == "vorn") continue;
        std::string child = ours(*v, skip_entry && depth == 0 && k == "mcp_servers", depth + 1);
        // Without its entry, a servers table that holds nothing else counts
        // as none: a connect may have made it, a disconnect leaves it.
        if (skip_entry && depth == 0 && k == "mcp_servers" && child == "{}") continue;
        members.emplace_back(k, std::move(child));
      }
      std::sort(members.begin(), members.end());
      std::string out = "{";
      for (const auto& [k, v] : members) out += k + "=" + v + ",";
      return out + "}";
    }
    case T::array: {
      std::string out = "[";
      for (const auto& item : n.items) out += ours(*item, false, depth + 1) + ",";
      return out + "]";
    }
    case T::string: return "s:" + lines(n.text);
    case T::integer: {
      std::string t = digits_of(n.text);
      const int base = t.starts_with("0x") ? 16 : t.starts_with("0o") ? 8 : t.starts_with("0b") ? 2 : 10;
      if (base != 10) t = t.substr(2);
      return "i:" + std::to_string(std::strtoll(t.c_str(), nullptr, base));
    }
    case T::floating: {
      const std::string t = digits_of(n.text);
      if (t.find("nan") != std::string::npos) return "f:nan";
      return "f:" + std::to_string(std::strtod(t.c_str(), nullptr));
    }
    case T::boolean: return n.boolean ? "b:1" : "b:0";
    case T::datetime: return "d";
  }
  return "";
}

std::string theirs(const toml::node& n) {
  if (const auto* t = n.as_table()) {
    std::vector<std::pair<std::string, std::string>> members;
    for (const auto& [k, v] : *t) members.emplace_back(std::string(k.str()), theirs(v));
    std::sort(members.begin(), members.end());
    std::string out = "{";
    for (const auto& [k, v] : members) out += k + "=" + v + ",";
    return out + "}";
  }
  if (const auto* a = n.as_array()) {
    std::string out = "[";
    for (const auto& item : *a) out += theirs(item) + ",";
    return out + "]";
  }
  if (const auto* s = n.as_string()) return "s:" + lines(s->get());
  if (const auto* i = n.as_integer()) return "i:" + std::to_string(i->get());
  if (const auto* f = n.as_floating_point()) {
    const double d = f->get();
    if (d != d) return "f:nan";
    return "f:" + std::to_string(d);
  }
  if (const auto* b = n.as_boolean()) return b->get() ? "b:1" : "b:0";
  return "d";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto doc = toml_ours::parse(text);
  if (doc) {
    auto other = toml::parse(text);
    if (other) require(ours(doc->root, false) == theirs(other.table()), "both readers find the same values");
  }
  if (!doc) return 0;
  const std::filesystem::path server = "/opt/VORN.app/Contents/MacOS/vorn-mcp";
  const as::Link link = as::codex::link(*doc, server);
  const std::string before = ours(doc->root, true);
  if (link == as::Link::none || link == as::Link::older) {
    auto connected = as::codex::connected_text(*doc, server.string());
    if (connected && *connected) {
      const auto again = toml_ours::parse(**connected);
      require(again.has_value(), "a connect's text reads back");
      require(as::codex::link(*again, server) == as::Link::connected, "a connect's text is connected");
      require(ours(again->root, true) == before, "a connect changes only the entry");
      // A file with a servers table of its own and no entry comes back byte
      // for byte from a connect and a disconnect.
      const toml_ours::Node* servers = doc->root.find("mcp_servers");
      if (servers != nullptr && servers->find("vorn") == nullptr && again) {
        const auto back = as::codex::disconnected_text(*again);
        require(back.has_value() && *back == text, "a connect and a disconnect give back every byte");
      }
    }
  }
  if (link != as::Link::occupied && link != as::Link::unreadable) {
    if (auto gone = as::codex::disconnected_text(*doc)) {
      const auto again = toml_ours::parse(*gone);
      require(again.has_value(), "a disconnect's text reads back");
      require(as::codex::link(*again, server) == as::Link::none, "a disconnect leaves no entry");
      require(ours(again->root, true) == before, "a disconnect changes only the entry");
    }
  }
  return 0;
}
