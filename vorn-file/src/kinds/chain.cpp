/*
 * Reads, lists, imports and renames saved chains kept as JSON files in a folder. `read` is the one
 * gate from bytes to a chain: `own` and `get` drop what it refuses, while `import` passes its
 * sentence on. `import` looks for an equal chain first, then settles a free name, then tries ids
 * until `write_new` succeeds. `rename` changes the name inside the document and leaves the id and
 * file name alone.
 */
#include "vorn-file/src/kinds/chain.h"

#include <unistd.h>

#include <algorithm>

#include "base/src/bounded_read.h"
#include "base/src/json.h"
#include "base/src/unicode.h"
#include "instrument/src/library/write.h"
#include "vorn-file/src/import/naming.h"
#include "vorn-file/src/manifest.h"

namespace vorn_file::kinds::chain {
namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace vu = vorn_base::unicode;
using vorn_instrument::rack::shipped_chains;

bool shipped_id(std::string_view id) {
  const auto chains = shipped_chains();
  return std::any_of(chains.begin(), chains.end(), [&](const ChainDocument& c) { return c.id == id; });
}

// `except_id` leaves out the chain being renamed, so that it does not clash with itself. Names of
// shipped chains are compared without that exception.
bool name_taken(std::string_view name, const std::vector<ChainDocument>& mine, std::string_view except_id = {}) {
  const auto chains = shipped_chains();
  return std::any_of(chains.begin(), chains.end(), [&](const ChainDocument& c) { return c.name == name; }) ||
         std::any_of(mine.begin(), mine.end(),
                     [&](const ChainDocument& c) { return c.name == name && c.id != except_id; });
}

// The first `count` characters of `text`.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  // Counts characters, not bytes, so a cut cannot fall inside a multi-byte character; malformed
  // text ends the count early.
  for (std::size_t n = 0; n < count && at < text.size(); ++n)
    if (!vu::next_scalar(text, at)) break;
  return std::string(text.substr(0, at));
}

// Tries the name itself, then " 2" to " 100"; nothing is returned when all of them are taken.
std::optional<std::string> free_name(const std::string& name, const std::vector<ChainDocument>& mine) {
  if (!name_taken(name, mine)) return name;
  for (int n = 2; n <= import::plan::last_number; ++n) {
    const std::string suffix = " " + std::to_string(n);
    // The suffix is ASCII, so its bytes equal its characters: a name of 48 characters keeps 46
    // before " 2" and 44 before " 100".
    const std::string cut = first_chars(name, max_name_chars - suffix.size());
    // Without the trim, a cut that ends in a space would leave two spaces before the number.
    const std::string candidate = std::string(vu::trim_end(cut)) + suffix;
    if (!name_taken(candidate, mine)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> read_file(const fs::path& path) {
  // The bound is one byte past what `read` accepts, so a file of that length is still refused
  // there for its size.
  auto bytes = vorn_base::read_bounded(path, max_bytes + 1, vorn_base::Links::follow);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

std::string file_bytes(const ChainDocument& chain) { return json::dump_pretty(chain.json()) + "\n"; }

std::expected<ChainDocument, std::string> read(std::string_view bytes) {
  // Checked before parsing, so an oversized text costs no parse.
  if (bytes.size() > max_bytes) return std::unexpected("This file is too large to be a saved chain.");
  auto value = json::parse(bytes);
  if (!value) return std::unexpected("This file isn't a saved chain (it isn't readable JSON).");
  const auto format = json::find_str(*value, "format");
  const auto version = format ? manifest::version_of(*format, "vorn.chain") : std::nullopt;
  if (!version) return std::unexpected("This file isn't a saved chain.");
  // A newer version gets its own sentence, ahead of the compile step, so the user is told to
  // update and not that the chain is broken.
  if (*version >= 2) return std::unexpected("This chain was made with a newer VORN. Update VORN to import it.");
  // Versions 0 and 1 are one format; the compiler knows it by one name.
  (*value)["format"] = std::string(vorn_instrument::rack::chain_format);
  auto chain = vorn_instrument::rack::compile_chain_document(*value);
  if (!chain) return std::unexpected("This chain can't be used: " + chain.error());
  return std::move(*chain);
}

std::vector<ChainDocument> own(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  // An error partway through ends the listing but keeps the names found so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    std::string name = path.filename().string();
    if (path.extension() == ".json" && vu::is_valid_utf8(name) && !name.starts_with('.')) names.push_back(std::move(name));
  }
  // Directory order is unspecified; sorting makes the result, and which equal chain `import` finds
  // first, repeatable.
  std::sort(names.begin(), names.end());
  std::vector<ChainDocument> out;
  for (const std::string& name : names) {
    auto bytes = read_file(folder / name);
    if (!bytes) continue;
    auto chain = read(*bytes);
    if (chain && !shipped_id(chain->id)) out.push_back(std::move(*chain));
  }
  return out;
}

std::optional<ChainDocument> get(const fs::path& folder, std::string_view id) {
  // The id is checked before it becomes part of a path. Shipped ids are turned away here just as
  // `own` leaves them out.
  if (!vorn_instrument::rack::valid_id(id) || shipped_id(id)) return std::nullopt;
  auto bytes = read_file(folder / (std::string(id) + ".json"));
  if (!bytes) return std::nullopt;
  auto chain = read(*bytes);
  // The id inside the document must agree with the file name it was found under.
  if (!chain || chain->id != id) return std::nullopt;
  return std::move(*chain);
}

std::expected<ImportedChain, std::string> import(std::string_view bytes, const fs::path& folder) {
  auto chain = read(bytes);
  if (!chain) return std::unexpected(std::move(chain.error()));
  const std::vector<ChainDocument> mine = own(folder);
  // Sameness is judged by name and units; the ids may differ. Nothing is written, and the stored
  // chain's id is returned.
  for (const ChainDocument& c : mine)
    if (c.name == chain->name && c.units == chain->units) return ImportedChain{c.id, c.name, true};
  // Settled once, before the ids: the name's number and the id's number are independent, so "Pad
  // 3" may be stored under "pad-2".
  auto name = free_name(chain->name, mine);
  if (!name) return std::unexpected("You have too many chains with this name already.");
  for (const std::string& id : import::plan::library_candidates(chain->id)) {
    if (!vorn_instrument::rack::valid_id(id) || shipped_id(id)) continue;
    const fs::path target = folder / (id + ".json");
    std::error_code ec;
    // `symlink_status` does not follow links, so a dangling link counts as taken too. If the
    // status cannot be read, the write below is still tried and gives the error.
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found && !ec) continue;
    ChainDocument copy = *chain;
    copy.id = id;
    copy.name = *name;
    auto written = write_new(target, file_bytes(copy));
    if (written) return ImportedChain{id, *name, false};
    // Something appeared at the target after the check above, so the next id is tried.
    if (vorn_base::already_exists(written.error())) continue;
    return std::unexpected("The chain couldn't be added to your library (" + written.error().description() + ").");
  }
  return std::unexpected("You have too many chains with this id already.");
}

std::string fold_name(std::string_view name) {
  std::string out;
  std::string word;
  std::size_t at = 0;
  // Ends the current word. An empty word adds nothing, which is why leading, repeated and trailing
  // white space vanishes: "  Warm   Pad " becomes "Warm Pad".
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  while (at < name.size()) {
    const std::size_t start = at;
    const auto c = vu::next_scalar(name, at);
    if (!c) {
      // Malformed bytes are kept as part of the word. If the decoder did not advance, one byte is
      // taken, so that the loop cannot stall.
      word.append(name.substr(start, at - start ? at - start : 1));
      if (at == start) ++at;
      continue;
    }
    if (vu::is_white_space(*c))
      flush();
    else
      word.append(name.substr(start, at - start));
  }
  flush();
  return out;
}

std::expected<ChainDocument, std::string> rename(const fs::path& folder, std::string_view id, std::string_view name) {
  auto chain = get(folder, id);
  if (!chain) return std::unexpected("That chain is no longer in your library.");
  const std::string folded = fold_name(name);
  // Counted after folding, so a name made of white space alone has length 0 and is refused, and
  // extra spaces do not use up the limit.
  const std::size_t chars = vu::scalar_count(folded);
  if (chars == 0 || chars > max_name_chars)
    return std::unexpected("A chain's name is 1 to " + std::to_string(max_name_chars) + " characters.");
  if (folded == chain->name) return std::move(*chain);
  std::optional<std::string> refusal;
  ChainDocument renamed = *chain;
  renamed.name = folded;
  // The names are compared under the folder's lock, so two renames to one
  // name cannot both pass.
  auto updated = vorn_instrument::library::update_atomic(
      folder / (std::string(id) + ".json"), [&](const std::optional<std::string>&) -> std::optional<std::string> {
        // The folder is listed again inside the callback, because a list read before the lock
        // could be out of date.
        if (name_taken(folded, own(folder), id)) {
          refusal = "You have a chain called \u201c" + folded + "\u201d already. Choose another name.";
          return std::nullopt;
        }
        return file_bytes(renamed);
      });
  // Looked at before `updated`, so a name clash gives its own sentence whatever the cancelled
  // update returned.
  if (refusal) return std::unexpected(std::move(*refusal));
  if (!updated) return std::unexpected("The chain couldn't be renamed (" + updated.error().message + ").");
  return renamed;
}

std::expected<void, vorn_base::WriteFailure> write_new(const fs::path& target, std::string_view bytes) {
  std::string file = target.filename().string();
  // The fallback affects only the temporary's name; the target keeps its own.
  if (file.empty() || !vu::is_valid_utf8(file)) file = "file";
  vorn_base::AtomicWriteOptions options;
  // The process id keeps two programs from sharing a temporary, and the target's own folder keeps
  // the final move within one directory.
  options.temp = target.parent_path() / ("." + file + "." + std::to_string(::getpid()) + ".partial");
  options.make_folders = true;
  options.mode = 0666;
  // Makes a taken target a failure, which `import` relies on to move to the next id.
  options.no_replace = true;
  return vorn_base::write_file_atomically(target, bytes, options);
}

}  // namespace vorn_file::kinds::chain
