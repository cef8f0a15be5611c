/*
 * Lists, fetches and stores rack chains from two sources: the set given by rack::shipped_chains()
 * and the JSON files in the library's chains folder. Both readers go through library_chains, which
 * reads and compiles the folder again on each call, so no state is kept here and an edit on disk
 * shows in the next answer. Writing runs the other way: the caller's document is compiled first,
 * checked against the shipped ids, and then handed to the library's store under a file name made
 * from its id. A library file that cannot be used becomes a problem entry, while a bad argument
 * ends the call with a ToolError.
 */
#include "mcp/src/tools/chains.h"

#include <sys/stat.h>

#include <algorithm>

#include "instrument/src/rack/catalog.h"
#include "instrument/src/rack/unit.h"
#include "mcp/src/text.h"
#include "mcp/src/tools/builders.h"
#include "mcp/src/tools/source.h"

namespace vorn_mcp::tools::chains {
namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace rack = vorn_instrument::rack;
using error::ToolError;

fs::path chains_folder(const library::Library& library) { return library.root() / "chains"; }

// The separator goes before each name but the first, so two chains A and B give "A, B" and an
// empty list gives an empty string.
std::string names_of(const std::vector<const rack::ChainDocument*>& chains) {
  std::string out;
  for (std::size_t i = 0; i < chains.size(); ++i) out += (i ? ", " : "") + chains[i]->name;
  return out;
}

Value problem(const fs::path& file, std::string text) {
  Value out = Value::object();
  out["file"] = file.string();
  out["problem"] = std::move(text);
  return out;
}

}  // namespace

// One bad file costs only itself: each step that fails records a problem and moves on, so the
// other chains still load.
std::pair<std::vector<rack::ChainDocument>, std::vector<Value>> library_chains(const library::Library& library) {
  std::vector<rack::ChainDocument> documents;
  std::vector<Value> problems;
  std::vector<fs::path> paths;
  std::error_code ec;
  // With an error code the iterator does not throw on a missing or unreadable folder. The loop is
  // then skipped and both lists come back empty.
  fs::directory_iterator it(chains_folder(library), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".json") paths.push_back(it->path());
  }
  // Directory iteration has no defined order, so the sort is what keeps answers stable, and it
  // decides which file get_chain finds first when two hold the same id.
  std::sort(paths.begin(), paths.end());
  for (const fs::path& path : paths) {
    // The result has two layers: an outer error is a failed read and is reported, while an empty
    // inner value means there was no file and is passed over in silence.
    auto text = library.read_text(path);
    if (!text) {
      problems.push_back(problem(path, std::move(text.error().message)));
      continue;
    }
    if (!*text) continue;  // gone since the listing
    auto parsed = json::parse(**text);
    if (!parsed) {
      problems.push_back(problem(path, std::move(parsed.error())));
      continue;
    }
    auto document = rack::compile_chain_document(*parsed);
    if (!document) {
      problems.push_back(problem(path, std::move(document.error())));
      continue;
    }
    documents.push_back(std::move(*document));
  }
  return {std::move(documents), std::move(problems)};
}

Value summary(const rack::ChainDocument& chain) {
  Value units = Value::array();
  for (const auto& unit : chain.units) {
    Value entry = Value::object();
    entry["type"] = unit.type;
    entry["id"] = unit.id;
    entry["on"] = unit.on;
    units.push_back(std::move(entry));
  }
  // The cost is worked out from the units here, not stored in the document. Units that do not
  // compile as a rack are still listed, with a cost of 0.
  auto compiled = rack::compile_rack(chain.units);
  Value out = Value::object();
  out["id"] = chain.id;
  out["name"] = chain.name;
  out["description"] = chain.description;
  out["origin"] = chain.builtin ? "shipped" : "library";
  out["units"] = std::move(units);
  out["cost"] = compiled ? compiled->cost : 0;
  return out;
}

Result list_chains(const Ctx& ctx, const Value&) {
  auto [documents, problems] = library_chains(ctx.library);
  // These hold pointers into the chain lists, not copies, so `documents` has to stay alive and
  // unchanged until names_of has run.
  std::vector<const rack::ChainDocument*> shipped, library;
  Value chains = Value::array();
  for (const auto& chain : rack::shipped_chains()) {
    shipped.push_back(&chain);
    chains.push_back(summary(chain));
  }
  for (const auto& chain : documents) {
    library.push_back(&chain);
    chains.push_back(summary(chain));
  }
  std::string text = "Shipped: " + names_of(shipped) + ". Library (" + chains_folder(ctx.library).string() +
                     "): " + (library.empty() ? "none" : names_of(library)) + ".";
  Value problem_list = Value::array();
  for (Value& p : problems) problem_list.push_back(std::move(p));
  Value out = Value::object();
  out["chains_folder"] = chains_folder(ctx.library).string();
  out["chains"] = std::move(chains);
  out["problems"] = std::move(problem_list);
  out["catalog"] = rack::catalog();
  return Output{std::move(text), std::nullopt, std::move(out)};
}

// Shipped chains are searched first and win over a library file with the same id. A missing id
// argument becomes an empty string and goes through the same lookup.
Result get_chain(const Ctx& ctx, const Value& arguments) {
  const std::string id(json::find_str(arguments, "id").value_or(""));
  const rack::ChainDocument* found = nullptr;
  for (const auto& chain : rack::shipped_chains()) {
    if (chain.id == id) {
      found = &chain;
      break;
    }
  }
  // Declared at function level, not inside the branch below, because `found` may point into
  // `documents` until the answer is built.
  auto [documents, problems] = library_chains(ctx.library);
  if (found == nullptr) {
    for (const auto& chain : documents) {
      if (chain.id == id) {
        found = &chain;
        break;
      }
    }
  }
  if (found == nullptr) {
    return std::unexpected(ToolError::arg("id", "there is no chain " + in_quotes(id) + " (list_chains lists them)"));
  }
  Value out = Value::object();
  out["chain"] = found->json();
  out["origin"] = found->builtin ? "shipped" : "library";
  return Output{found->name + " (" + std::to_string(found->units.size()) + " units).", std::nullopt, std::move(out)};
}

// Parsing, compiling and the id check all come before the first write, so a refused document
// leaves the library as it was.
Result put_chain(const Ctx& ctx, const Value& arguments) {
  // An absent argument is passed on as a JSON null, which leaves document_text to word the error.
  const Value* given = json::find(arguments, "chain");
  auto text = document_text(ctx, given != nullptr ? *given : Value(nullptr), "chain");
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = json::parse(*text);
  if (!parsed) return std::unexpected(ToolError::arg("chain", std::move(parsed.error())));
  auto document = rack::compile_chain_document(*parsed);
  if (!document) return std::unexpected(ToolError::arg("chain", std::move(document.error())));
  // get_chain looks at the shipped chains first, so a library chain under one of their ids could
  // never be fetched.
  for (const auto& chain : rack::shipped_chains()) {
    if (chain.id == document->id) return std::unexpected(ToolError::arg("chain", in_quotes(chain.id) + " is a shipped chain's id"));
  }
  const std::string file = document->id + ".json";
  const auto taken = [&] {
    return std::unexpected(ToolError::arg("overwrite", "the library already has " + in_quotes(document->id)));
  };
  bool fresh = false;
  struct stat st {};
  // lstat does not follow links, so even a link that points nowhere counts as something already at
  // that name.
  if (::lstat((chains_folder(ctx.library) / file).c_str(), &st) == 0) {
    // Only an explicit false protects the existing file. A missing overwrite gives an empty
    // optional, which is not equal to false, so the default is to replace.
    if (json::find_bool(arguments, "overwrite") == std::optional<bool>(false)) return taken();
  } else {
    // Nothing was there: without leave to overwrite, nothing may be replaced.
    fresh = json::find_bool(arguments, "overwrite") == std::optional<bool>(false);
  }
  // The file gets the compiled document written out again, not the caller's text, so the caller's
  // spacing is not kept.
  const std::string bytes = json::dump_pretty(document->json()) + "\n";
  fs::path path;
  if (fresh) {
    // The lstat above can be out of date by now. write_new settles it: an empty result means
    // another writer took the name in between, and the answer is the same refusal.
    auto written = ctx.library.write_new(chains_folder(ctx.library), file, bytes);
    if (!written) return std::unexpected(std::move(written.error()));
    if (!*written) return taken();
    path = std::move(**written);
  } else {
    auto written = ctx.library.write_atomic(chains_folder(ctx.library), file, bytes);
    if (!written) return std::unexpected(std::move(written.error()));
    path = std::move(*written);
  }
  Value out = Value::object();
  out["id"] = document->id;
  out["path"] = path.string();
  return Output{"Wrote the chain " + in_quotes(document->name) + " to " + path.string() + ".", std::nullopt,
                std::move(out)};
}

namespace {

Value described(Value schema, std::string_view description) {
  schema["description"] = std::string(description);
  return schema;
}

Value list_schema() { return object(Value::object(), {}); }

Value get_schema() {
  Value props = Value::object();
  props["id"] = instrument_id("A shipped or library chain id.");
  return object(std::move(props), {"id"});
}

Value put_schema() {
  Value props = Value::object();
  props["chain"] = described(Value{{"type", Value::array({"object", "string"})}},
                             "The vorn.chain/1 document (object or JSON text).");
  props["overwrite"] =
      described(Value{{"type", "boolean"}}, "Replace a library chain with the same id (default true).");
  return object(std::move(props), {"chain"});
}

}  // namespace

// The shipped names in the list_chains text are typed by hand, while the handler reads them from
// rack::shipped_chains(), so a change to that set needs an edit here too. get_chain's error
// message also mentions list_chains by name.
std::vector<Tool> tools() {
  return {
      Tool{"list_chains", "List rack chains",
           "Every saved effects chain a Mixer strip can load by name: the shipped ones (Phased seventies, Worn "
           "cassette, Warm tube studio, Seventies plate, Spring tank, Small wood room, Master: tape glue, Master: "
           "clean and loud) and the library's chains/<id>.json, each with its units and cost; and the rack "
           "catalog: the Add menu's groups, each block type's front controls and display, the strip and session "
           "budgets.",
           list_schema, list_chains, true, false, true, false},
      Tool{"get_chain", "Get a rack chain",
           "One saved chain (vorn.chain/1): its name, description and every unit with all its parameter values.",
           get_schema, get_chain, true, false, true, false},
      Tool{"put_chain", "Put a rack chain",
           "Validate a vorn.chain/1 document ({format, id, name, description?, units: [block with plain numbers, "
           "\"on\"?]}) and write it atomically to the library as chains/<id>.json, where the Mixer lists it. At "
           "most 8 units within one strip's budget; a unit's values are numbers (no expressions), compressors "
           "listen to their own input, reverbs are algorithmic. Shipped ids are reserved.",
           put_schema, put_chain, false, true, true, false},
  };
}

}  // namespace vorn_mcp::tools::chains
