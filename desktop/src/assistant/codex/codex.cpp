/*
 * Registers and unregisters a vorn entry in Codex's config.toml by cutting and inserting byte
 * ranges of the original text, so whatever lies outside those ranges keeps its comments and
 * layout. A change reads and parses the file, judges the entry, computes the new text from the
 * parsed positions, and replaces the file if its bytes are still those first read. The text
 * builders touch no disk and collect edits that one helper applies together. A process-wide lock
 * covers a change from reading to replacement, while the status query takes none.
 */
#include "desktop/src/assistant/codex/codex.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/src/atomic_write.h"
#include "base/src/os_error.h"
#include "base/src/unicode.h"

namespace vorn_desktop::assistant::codex {
namespace fs = std::filesystem;
using toml::Document;
using toml::Node;
using toml::Path;
using toml::Type;

namespace {

// Every change of the file made by this process, one at a time.
std::mutex EDIT;
// Gives every temporary a name of its own.
std::atomic<std::uint64_t> NEXT{0};

constexpr std::string_view occupied_text =
    "Another MCP service is named vorn in Codex. Register VORN under a different name using its server path.";

// A path's parts as the file system reads them: repeated and trailing "/"
// and inner "." parts make no difference.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  if (path.starts_with('/')) parts.emplace_back("/");
  std::size_t at = 0;
  bool first = true;
  while (at <= path.size()) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, slash - at);
    // An inner "." is dropped but a leading one is kept: "./a/./b//" gives ".", "a", "b", and
    // "/./a" gives "/", "a". A ".." stays as it is, since dropping it could change the file meant
    // when links are involved.
    if (!part.empty() && !(part == "." && !(first && parts.empty()))) parts.emplace_back(part);
    if (!part.empty()) first = false;
    at = slash + 1;
  }
  return parts;
}

// Compares whole parts, so mcp_servers.vorn.env lies under the entry and mcp_servers.vorn2 does
// not.
bool starts_with(const Path& path, const Path& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

const Path entry_path{"mcp_servers", "vorn"};

// Replaces bytes begin up to, but not including, end of the original text. Equal positions make it
// a plain insertion.
struct Edit {
  std::size_t begin;
  std::size_t end;
  std::string with;
};

std::string applied(std::string text, std::vector<Edit> edits) {
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
  // Overlapping removals become one.
  std::vector<Edit> merged;
  for (Edit& e : edits) {
    // Cuts do overlap: a section of the entry and the pairs inside it are both collected on
    // disconnect. Ranges 3–8 and 5–10 become 3–10, while ranges that merely touch stay separate.
    if (!merged.empty() && e.begin < merged.back().end) {
      merged.back().end = std::max(merged.back().end, e.end);
      merged.back().with += e.with;
    } else {
      merged.push_back(std::move(e));
    }
  }
  // Applied from the back, because a replacement shifts the bytes after it and the earlier
  // positions must still hold.
  for (auto it = merged.rbegin(); it != merged.rend(); ++it) text.replace(it->begin, it->end - it->begin, it->with);
  return text;
}

// The result points into doc and is valid only as long as doc is.
const toml::Inline* inline_of(const Document& doc, const Path& path) {
  for (const toml::Inline& in : doc.inlines) {
    if (in.path == path) return &in;
  }
  return nullptr;
}

const toml::Pair* pair_at(const Document& doc, const Path& path) {
  for (const toml::Pair& p : doc.pairs) {
    if (p.path == path) return &p;
  }
  return nullptr;
}

// The blank lines just after `at`, up to `limit`.
std::size_t past_blank_lines(std::string_view text, std::size_t at, std::size_t limit) {
  // Moves only past complete blank lines: over a line break, two spaces and another line break it
  // advances four bytes. Spaces with no line ending after them are left where they are.
  std::size_t end = at;
  for (std::size_t k = at; k < limit;) {
    std::size_t j = k;
    while (j < limit && (text[j] == ' ' || text[j] == '\t')) ++j;
    if (j < limit && text[j] == '\n') {
      end = k = j + 1;
    } else if (j + 1 < limit && text[j] == '\r' && text[j + 1] == '\n') {
      end = k = j + 2;
    } else {
      break;
    }
  }
  return end;
}

// Where the line ending just before `at` starts; `at` when there is none.
std::size_t line_ending_before(std::string_view text, std::size_t at) {
  // The two-byte ending is tried first, or a lone carriage return would stay behind.
  if (at >= 2 && text[at - 2] == '\r' && text[at - 1] == '\n') return at - 2;
  if (at >= 1 && text[at - 1] == '\n') return at - 1;
  return at;
}

// On failure errno still holds stat's reason, which the caller turns into its message.
std::optional<int> mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int>(st.st_mode & 07777);
}

std::string save_failed(std::string_view error) { return "Could not save Codex config.toml: " + std::string(error); }

}  // namespace

vorn_base::Result<Parsed> read(const fs::path& file) {
  auto bytes = read_bytes(file);
  if (!bytes) return std::unexpected("Could not read Codex config.toml: " + read_failure_text(bytes.error()));
  // A file that does not exist reads as an empty document with no old bytes. The missing old bytes
  // later tell the writer that it is creating the file.
  if (!*bytes) return Parsed{std::nullopt, *toml::parse("")};
  if (!vorn_base::unicode::is_valid_utf8(**bytes)) {
    return std::unexpected(std::string("Could not read Codex config.toml: stream did not contain valid UTF-8"));
  }
  auto doc = toml::parse(**bytes);
  if (!doc) return std::unexpected(std::string("Codex config.toml could not be parsed."));
  return Parsed{std::move(*bytes), std::move(*doc)};
}

Link link(const Document& document, const std::optional<fs::path>& server) {
  const Node* servers = document.root.find("mcp_servers");
  if (servers == nullptr) return Link::none;
  if (servers->type != Type::table) return Link::unreadable;
  const Node* entry = servers->find(server_name);
  if (entry == nullptr) return Link::none;
  if (entry->type != Type::table) return Link::occupied;
  const Node* command = entry->find("command");
  if (command == nullptr || command->type != Type::string) return Link::occupied;
  // An entry with a url describes a remote service, so it is someone else's even if it also has a
  // command.
  if (entry->find("url") != nullptr) return Link::occupied;
  const auto parts = components(command->text);
  // Ownership goes by the last part of the command: /opt/x/vorn-mcp is ours at whatever location,
  // and any other program name makes the entry occupied.
  if (parts.empty() || parts.back() != "vorn-mcp") return Link::occupied;
  // An entry switched off counts as not connected even when its path is right, so that a connect
  // goes on to switch it back on.
  if (const Node* enabled = entry->find("enabled"); enabled && enabled->type == Type::boolean && !enabled->boolean) {
    return Link::none;
  }
  if (!server) return Link::older;
  return components(command->text) == components(server->string()) ? Link::connected : Link::older;
}

// Tells a missing Codex folder from a missing config.toml: the second reads as an empty document
// and gives none.
Link status(const fs::path& folder, const std::optional<fs::path>& server) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return Link::missing;
  auto parsed = read(folder / "config.toml");
  if (!parsed) return Link::unreadable;
  return link(parsed->document, server);
}

// Picks the edit by how the servers table is written: an existing entry gets its values replaced,
// an inline table a new pair, dotted keys another dotted line, and anything else a section at the
// end.
vorn_base::Result<std::optional<std::string>> connected_text(const Document& doc, std::string_view server) {
  const std::string value = toml::quoted(server);
  const std::string& nl = doc.newline;
  const Node* servers = doc.root.find("mcp_servers");
  auto appended_section = [&] {
    const std::string entry = "[mcp_servers.vorn]" + nl + "command = " + value;
    if (doc.text.empty()) return entry + nl;
    // A file that ends without a line ending still does, so that a
    // disconnect gives back its bytes as they were.
    if (doc.text.back() != '\n') return doc.text + nl + nl + entry;
    return doc.text + nl + entry + nl;
  };
  if (servers == nullptr) return appended_section();
  if (servers->type != Type::table) return std::unexpected(std::string("Invalid Codex MCP servers table."));
  const Node* entry = servers->find(server_name);
  if (entry == nullptr) {
    // TOML does not let a header add to an inline table, so the entry has to go between its
    // braces.
    if (servers->made == toml::Made::sealed) {
      const toml::Inline* in = inline_of(doc, {"mcp_servers"});
      if (in == nullptr) return std::unexpected(std::string("Invalid Codex MCP servers table."));
      const std::string pair = "vorn = { command = " + value + " }";
      // Inserts just after the opening brace, turning "{}" into "{ vorn = { command = … } }".
      if (in->pairs.empty()) return applied(doc.text, {{in->open + 1, in->open + 1, " " + pair + " "}});
      // A comma goes in front of the new pair, directly after the last one, so spacing before the
      // closing brace is kept.
      const toml::Pair& last = doc.pairs[static_cast<std::size_t>(in->pairs.back())];
      return applied(doc.text, {{last.pair.end, last.pair.end, ", " + pair}});
    }
    if (servers->made == toml::Made::dotted) {
      // Tables made by dotted keys take no [header] of their own: the entry
      // joins them as one more dotted line.
      // Only the top-level table's own lines, before the first header.
      const std::size_t top_end = doc.sections.empty() ? doc.text.size() : doc.sections.front().header.begin;
      const toml::Pair* last = nullptr;
      for (const toml::Pair& p : doc.pairs) {
        // The loop keeps the last match, so the new line follows the existing group rather than
        // splitting it.
        if (p.owner == -1 && p.line.begin < top_end && !p.path.empty() && p.path[0] == "mcp_servers") last = &p;
      }
      if (last == nullptr) return std::unexpected(std::string("Invalid Codex MCP servers table."));
      std::string line = "mcp_servers.vorn.command = " + value + nl;
      const std::size_t at = last->line.end;
      // When that line ends the file without a line ending, the break goes before the new line
      // instead, and the file still ends without one.
      if (at == doc.text.size() && !doc.text.empty() && doc.text.back() != '\n') {
        line = nl + "mcp_servers.vorn.command = " + value;
      }
      return applied(doc.text, {{at, at, line}});
    }
    return appended_section();
  }
  if (entry->type != Type::table) return std::unexpected(std::string("Invalid Codex MCP entry."));
  std::vector<Edit> edits;
  const toml::Pair* command = pair_at(doc, {"mcp_servers", "vorn", "command"});
  if (command == nullptr) return std::unexpected(std::string("Invalid Codex MCP entry."));
  // Only the value's bytes are replaced, so args and other members of the entry survive a change
  // of path.
  edits.push_back({command->value.begin, command->value.end, value});
  if (const Node* enabled = entry->find("enabled"); enabled && enabled->type == Type::boolean && !enabled->boolean) {
    if (const toml::Pair* p = pair_at(doc, {"mcp_servers", "vorn", "enabled"})) {
      edits.push_back({p->value.begin, p->value.end, "true"});
    }
  }
  return applied(doc.text, std::move(edits));
}

std::optional<std::string> disconnected_text(const Document& doc) {
  const Node* servers = doc.root.find("mcp_servers");
  if (servers == nullptr || servers->type != Type::table || servers->find(server_name) == nullptr) return std::nullopt;
  // An emptied servers table stays in the file, even where only the entry
  // made it: the entry's first line then gives way to the table's own.
  const bool table_stays =
      servers->members.size() == 1 && servers->made != toml::Made::sealed && servers->made != toml::Made::header;
  // An entry that ends the file takes with it what a connect added in front
  // of it: the blank line before its header, and the line ending given to a
  // last line that had none.
  const auto from = [&](std::size_t begin, std::size_t end, bool header) {
    // Text that follows the entry needs its spacing, so the cut widens backwards only at the end
    // of the file. It also stays put when a replacement line will take the entry's place.
    if (table_stays || end != doc.text.size()) return begin;
    if (header && begin > 0) {
      std::size_t line = begin - 1;
      while (line > 0 && doc.text[line - 1] != '\n') --line;
      // Widens the cut only if nothing but blanks lies between that line's start and the header.
      // For "a = 1", an empty line and the entry without a final line ending, the cut moves from 7
      // to 6 here and to 5 below, leaving "a = 1".
      if (doc.text.find_first_not_of(" \t\r\n", line) >= begin) begin = line;
    }
    if (doc.text.back() != '\n') begin = line_ending_before(doc.text, begin);
    return begin;
  };
  std::vector<Edit> edits;
  // The entry's sections with their sub-tables; a run of them goes as one.
  for (std::size_t k = 0; k < doc.sections.size(); ++k) {
    if (!starts_with(doc.sections[k].path, entry_path)) continue;
    std::size_t last = k;
    while (last + 1 < doc.sections.size() && starts_with(doc.sections[last + 1].path, entry_path)) ++last;
    const toml::Section& end = doc.sections[last];
    // Blank lines after the entry go with it, but a comment standing before the next header stops
    // the cut and stays.
    const std::size_t stop = past_blank_lines(doc.text, end.content_end, end.end);
    edits.push_back({from(doc.sections[k].header.begin, stop, true), stop, ""});
    // Skips the sections already covered by this cut.
    k = last;
  }
  // Its lines as dotted keys or as an inline table under [mcp_servers] or
  // at the top.
  for (const toml::Pair& p : doc.pairs) {
    // Pairs belonging to an inline table have an owner and no line of their own to remove; an
    // inline servers table is handled below.
    if (p.owner == -1 && starts_with(p.path, entry_path)) {
      edits.push_back({from(p.line.begin, p.line.end, false), p.line.end, ""});
    }
  }
  // Its pairs inside an inline servers table, each with one comma.
  if (servers->made == toml::Made::sealed) {
    if (const toml::Inline* in = inline_of(doc, {"mcp_servers"})) {
      const auto& ids = in->pairs;
      auto gone = [&](std::size_t k) {
        return starts_with(doc.pairs[static_cast<std::size_t>(ids[k])].path, entry_path);
      };
      auto pair = [&](std::size_t k) { return doc.pairs[static_cast<std::size_t>(ids[k])].pair; };
      bool only_ours = !ids.empty();
      for (std::size_t k = 0; k < ids.size(); ++k) only_ours = only_ours && gone(k);
      if (only_ours) {
        // With the space a connect put on each side of it, so "{}" and
        // "{ }" come back as they were.
        const auto space = [&](std::size_t at) { return doc.text[at] == ' ' || doc.text[at] == '\t'; };
        // Looking one byte to either side stays inside the text, because the braces enclose the
        // pairs.
        const std::size_t begin = pair(0).begin, end = pair(ids.size() - 1).end;
        edits.push_back({space(begin - 1) ? begin - 1 : begin, space(end) ? end + 1 : end, ""});
        return applied(doc.text, std::move(edits));
      }
      for (std::size_t a = 0; a < ids.size(); ++a) {
        if (!gone(a)) continue;
        std::size_t b = a;
        while (b + 1 < ids.size() && gone(b + 1)) ++b;
        // A run with a pair after it is cut up to that pair, taking the comma behind it: "{ vorn =
        // …, b = 1 }" becomes "{ b = 1 }".
        if (b + 1 < ids.size()) {
          edits.push_back({pair(a).begin, pair(b + 1).begin, ""});
        } else if (a > 0) {
          // A run at the end has no comma behind it, so the one in front goes: "{ a = 1, vorn = …
          // }" becomes "{ a = 1 }".
          edits.push_back({pair(a - 1).end, pair(b).end, ""});
        } else {
          edits.push_back({pair(a).begin, pair(b).end, ""});
        }
        a = b;
      }
    }
  }
  if (edits.empty()) return std::nullopt;
  // An emptied servers table stays in the file, even where only the entry
  // made it.
  if (table_stays) {
    auto first = std::min_element(edits.begin(), edits.end(),
                                  [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
    // Attached to the earliest cut, so it is written once, where the entry began. For dotted keys
    // it is a plain pair, because a header there would draw the top-level lines after it into the
    // table.
    first->with = servers->made == toml::Made::dotted ? "mcp_servers = {}" + doc.newline : "[mcp_servers]" + doc.newline;
  }
  return applied(doc.text, std::move(edits));
}

vorn_base::Result<void> change(const fs::path& folder, const std::optional<fs::path>& server) {
  // Taken before the read, so a second change in this process starts from the first one's result.
  const std::lock_guard lock(EDIT);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::unexpected(std::string("Open Codex once to create its settings folder."));
  const fs::path config = folder / "config.toml";
  const fs::path real = edited_path(config);
  VORN_TRY(parsed, read(real));

  const Link judged = link(parsed.document, server);
  // Without a server the judgement is older or none for an entry of ours. None includes one that
  // is switched off, so a disconnect carries on and removes that too.
  if (judged == Link::connected && server) return {};
  // Refused in both directions: a connect does not take over a foreign entry, and a disconnect
  // does not delete it.
  if (judged == Link::occupied) return std::unexpected(std::string(occupied_text));
  if (judged == Link::unreadable) return std::unexpected(std::string("The MCP servers in Codex config.toml must be a table."));

  std::optional<std::string> text;
  if (server) {
    const std::string path = server->string();
    if (!vorn_base::unicode::is_valid_utf8(path)) return std::unexpected(std::string("Codex needs a UTF-8 server path."));
    VORN_TRY(connected, connected_text(parsed.document, path));
    text = std::move(connected);
  } else {
    text = disconnected_text(parsed.document);
  }
  // Happens only on disconnect, when there is no entry to take out; the file is then not
  // rewritten.
  if (!text) return {};

  vorn_base::AtomicWriteOptions options;
  // Placed in the target's own folder so that the replacement stays within one file system. The
  // process id and counter keep simultaneous writers apart, as in ".vorn-codex-412-0.tmp".
  options.temp = real.parent_path() /
                 (".vorn-codex-" + std::to_string(::getpid()) + "-" + std::to_string(NEXT.fetch_add(1)) + ".tmp");
  options.exclusive = true;
  options.mode = 0600;
  if (parsed.old) {
    const auto mode = mode_of(real);
    if (!mode) return std::unexpected(save_failed(vorn_base::os_error_text(errno)));
    // The replacement is a new file, so the old one's permission bits have to be carried over to
    // it.
    options.exact_mode = static_cast<mode_t>(*mode);
  } else {
    options.exact_mode = 0600;
    // A file that appears meanwhile is never overwritten.
    options.no_replace = true;
  }
  std::optional<std::string> gave_up;
  auto written = vorn_base::write_file_atomically_or_abandon(
      real,
      [&](const vorn_base::PutBytes& put) {
        put(*text);
        // Runs after the new text is written and before the comparison, so a change it makes to an
        // existing file is noticed.
        if (const BeforeReplace hook = before_replace_hook()) hook(real);
        if (!parsed.old) return true;
        auto again = read_bytes(real);
        if (!again) {
          gave_up = save_failed(read_failure_text(again.error()));
          return false;
        }
        // Compares whole contents, with a missing file as a value of its own, so a deletion in the
        // meantime stops the update as an edit does. Returning false abandons the replacement.
        if (*again != parsed.old) {
          gave_up = save_failed("Codex settings changed during the update. Try again.");
          return false;
        }
        return true;
      },
      options);
  if (!written) {
    // Checked first, because a refusal from the callback has its own reason and the writer's error
    // would not explain it.
    if (gave_up) return std::unexpected(*gave_up);
    if (written.error().step == "create" && written.error().path == options.temp) {
      return std::unexpected(vorn_base::os_error_text(written.error().error));
    }
    return std::unexpected(save_failed(vorn_base::os_error_text(written.error().error)));
  }
  return {};
}

}  // namespace vorn_desktop::assistant::codex
