/*
 * Compiles character documents and track sounds into chains through a Builder, and turns a
 * character document into its section form. Character text is parsed, checked member by member and
 * handed to the Builder as a single field's chain. A track sound instead feeds the Builder an
 * optional instrument body and then up to two sections. In both cases finish comes last and
 * consumes the Builder, and the first error ends the compilation and is returned to the caller.
 */
#include "instrument/src/chain/character.h"

#include "instrument/src/compile/instrument.h"
#include "instrument/src/compile/param.h"

namespace vorn_instrument::chain {

using json::DefinitionError;
using json::ErrorKind;
using json::Node;
using json::Result;

namespace {

constexpr std::string_view format_tag = "vorn.character/1";

// Carries the error of a Result of one type into a function returning a Result of another. The
// argument must hold an error, which is moved out, so the caller returns at once.
template <typename T>
std::unexpected<DefinitionError> fail(Result<T>& result) {
  return std::unexpected(std::move(result.error()));
}

}  // namespace

PrepareResult<std::unique_ptr<vorn_dsp::chain::Chain>> CompiledCharacter::prepare(double x, double y,
                                                                                  ImpulseResolver& resolver,
                                                                                  const vorn_base::ProcessSpec& process) const {
  // Starting from the default position keeps the macros and the other field at their defaults;
  // only this character's own field moves.
  ControlPosition position = chain.default_position();
  position.of(field) = {x, y};
  // The qualifier is needed because the member function prepare hides the namespace function of
  // the same name.
  return chain::prepare(chain, position, resolver, process);
}

Result<CompiledCharacter> compile_character(std::string_view text) {
  auto value = vorn_base::json::parse(text);
  if (!value) return std::unexpected(DefinitionError::make(ErrorKind::Json, "$", "not valid JSON: " + value.error()));
  return compile_character_value(*value);
}

Result<CompiledCharacter> compile_character_value(const json::Value& document) {
  const Node root(document, "$");
  if (!vorn_base::json::is_object(document)) return std::unexpected(root.error(ErrorKind::Type, "expected an object"));
  // The tag is checked before the member list, so a document of another format is reported by its
  // format and not by members this one doesn't know.
  if (vorn_base::json::find_str(document, "format") != format_tag) {
    return std::unexpected(DefinitionError::make(ErrorKind::Format, "$.format",
                                                 "expected '" + std::string(format_tag) + "'"));
  }
  auto object = root.object(
      {"format", "field", "id", "name", "description", "words", "axes", "chain", "author", "license"});
  if (!object) return fail(object);

  auto field_member = object->req("field");
  if (!field_member) return fail(field_member);
  auto field_word = field_member->node().choice({"attitude", "environment"});
  if (!field_word) return fail(field_word);
  // Dereferenced without a test because choice has already limited the word to the two that name a
  // field.
  const Field field = *field_of(*field_word);

  auto id_member = object->req("id");
  if (!id_member) return fail(id_member);
  auto id = character_id(*id_member);
  if (!id) return fail(id);

  auto h = human(*object);
  if (!h) return fail(h);
  // The shared reader allows an absent name and an empty description or word list; a character
  // requires all three, so they are checked here.
  if (!h->name) return std::unexpected(root.error(ErrorKind::Missing, "a character needs a name"));
  if (h->description.empty()) {
    return std::unexpected(root.error(ErrorKind::Missing, "a character needs a short description"));
  }
  if (h->words.empty()) return std::unexpected(root.error(ErrorKind::Missing, "a character needs a few words"));

  // Both members are optional and only checked; their text is not carried into the compiled
  // character.
  for (const std::string_view member : {"author", "license"}) {
    if (const auto text = object->get(member)) {
      auto checked = bounded(*text, 120);
      if (!checked) return fail(checked);
    }
  }

  auto pair = axes(*object);
  if (!pair) return fail(pair);

  // With no names and no macros, a character's expressions cannot refer to any instrument's
  // macros, so the character does not depend on one.
  Builder builder = Builder::create({}, {});
  auto list = object->req("chain");
  if (!list) return fail(list);
  // The id is copied here because finish and the returned character still need it, while the other
  // human members are moved out of h.
  auto built = builder.chain(field, *list,
                             Builder::Members{std::move(h->name), std::move(h->description), std::move(h->words), *id,
                                              pair->first, pair->second});
  if (!built) return fail(built);
  auto chain = std::move(builder).finish(*id, chain_budget, "$.chain");
  if (!chain) return fail(chain);
  // The outer dereference opens the Result, the inner one the optional. The optional is empty only
  // for a builder with no block and no section, and the chain call above has already added this
  // character's section.
  return CompiledCharacter{std::move(*id), std::move(**chain), field};
}

// Copies without checking anything; validation happens when the section is compiled. The field is
// dropped, so the caller must file the result under the right one. For example, id "dusty" with a
// name and a chain becomes an object with that name, that chain and "character": "dusty".
std::optional<json::Value> character_section(const json::Value& document) {
  const json::Value* id = vorn_base::json::find(document, "id");
  if (id == nullptr) return std::nullopt;
  json::Value out = json::Value::object();
  for (const char* member : {"name", "description", "words", "axes", "chain"}) {
    if (const json::Value* value = vorn_base::json::find(document, member)) out[member] = *value;
  }
  out["character"] = *id;
  return out;
}

Result<std::optional<CompiledChain>> compile_track_sound(const json::Value& document) {
  return compile_track_sound_for(document, nullptr);
}

Result<std::optional<CompiledChain>> compile_track_sound_for(const json::Value& document,
                                                             const compile::CompiledInstrument* instrument) {
  const Node root(document, "$");
  auto object = root.object({"attitude", "environment"});
  if (!object) return fail(object);
  const auto attitude = object->get("attitude");
  const auto environment = object->get("environment");
  // Tested before the instrument is looked at, so a track sound with neither section yields
  // nothing even when the instrument has a body.
  if (!attitude && !environment) return std::optional<CompiledChain>{};

  std::vector<expr::Name> names;
  std::span<const compile::MacroSpec> macros;
  if (instrument) {
    for (std::size_t i = 0; i < instrument->macros.size() && i < macro_count; ++i) {
      // Macro i is bound to slot first_macro_slot + i, the same layout inputs_at fills when the
      // chain is evaluated. Changing the order on one side would make expressions read the wrong
      // macro.
      names.push_back(expr::Name{instrument->macros[i].name, static_cast<std::uint8_t>(first_macro_slot + i)});
    }
    macros = instrument->macros;
  }
  Builder builder = Builder::create(names, macros);
  if (instrument && instrument->body) {
    // The body belongs to the instrument and not to this document, so its errors are reported
    // under their own path.
    const Node body(*instrument->body, "$.body");
    if (auto done = builder.body(body); !done) return fail(done);
  }
  if (attitude) {
    if (auto done = builder.section(Field::Attitude, *attitude); !done) return fail(done);
  }
  if (environment) {
    if (auto done = builder.section(Field::Environment, *environment); !done) return fail(done);
  }
  return std::move(builder).finish("audio-track", chain_budget, "$");
}

}  // namespace vorn_instrument::chain
