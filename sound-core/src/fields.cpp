/*
 * Builds the effect chains that tracks play through, from shipped or library characters and from
 * sections of the instrument's own definition. `Characters` checks and lists the documents;
 * `track_chain` collects one section for each chosen field and compiles them together;
 * `FieldChain` joins the compiled chain with control values. `for_track` takes over the parts that
 * `track_chain` made, including whether the instrument takes part, and that decides whether
 * `set_body_macros` can act later.
 */
#include "sound-core/src/fields.h"

#include "base/src/invariant.h"
#include "instrument/src/chain/character.h"
#include "instrument/src/chain/fields.h"
#include "instrument/src/compile/instrument.h"

namespace vorn_sound_core::fields {
namespace json = vorn_base::json;
namespace chain = vorn_instrument::chain;
namespace lf = vorn_core::loop_format;
using json::Value;
using vorn_base::Result;

namespace {

std::string_view article(Field field) noexcept {
  return field == Field::Attitude ? "an attitude" : "an environment";
}

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// The shipped documents, parsed once per process: the texts never change.
const std::vector<Value>& shipped_documents() {
  static const std::vector<Value> documents = [] {
    std::vector<Value> out;
    for (const std::string_view id : chain::character_ids()) {
      const auto text = chain::character(id);
      VORN_INVARIANT(text.has_value(), "a shipped character id without its document");
      auto document = json::parse(*text);
      VORN_INVARIANT(document.has_value(), "a shipped character that is not JSON");
      out.push_back(std::move(*document));
    }
    return out;
  }();
  return documents;
}

}  // namespace

// Every document is compiled once to check it, and one that fails makes the whole call fail.
// Shipped documents go first, so a library document that reuses a shipped id is left out.
Result<Characters> Characters::create(std::span<const Value> library) {
  Characters out;
  out.list_.reserve(shipped_documents().size() + library.size());
  std::vector<CharacterInfo> infos;
  const auto add = [&](const Value& document, bool is_shipped) -> Result<void> {
    auto compiled = chain::compile_character_value(document);
    if (!compiled) return refuse("Character: " + compiled.error().text());
    for (const Character& c : out.list_) {
      if (c.id != compiled->id) continue;
      // A repeated id is tolerated from the library but breaks an invariant among the shipped
      // documents.
      VORN_INVARIANT(!is_shipped, "a shipped character is listed twice");
      return {};  // the first of one id wins
    }
    Character c;
    c.id = compiled->id;
    // The first field describes the character; without fields its name and description stay as
    // they were default-made.
    if (!compiled->chain.fields.empty()) {
      const chain::FieldInfo& f = compiled->chain.fields.front();
      c.name = f.name.value_or("");
      c.description = f.description;
      c.words = f.words;
      c.x = f.x;
      c.y = f.y;
    }
    c.field = compiled->field;
    c.shipped = is_shipped;
    c.document = document;
    // Copied before `c` is moved into the list on the next line. Both lists keep the same order.
    infos.push_back(c);
    out.list_.push_back(std::move(c));
    return {};
  };
  for (const Value& document : shipped_documents()) {
    if (auto done = add(document, true); !done) return std::unexpected(std::move(done).error());
  }
  for (const Value& document : library) {
    if (auto done = add(document, false); !done) return std::unexpected(std::move(done).error());
  }
  out.infos_ = std::make_shared<const std::vector<CharacterInfo>>(std::move(infos));
  return out;
}

// The pointer leads into `list_`, so it is good only while this object keeps that list. An id that
// exists in the other field gets its own message, such as one ending in "is an attitude, not an
// environment."
Result<const Character*> Characters::get(std::string_view id, Field field) const {
  for (const Character& c : list_) {
    if (c.id != id) continue;
    if (c.field != field) {
      return refuse(c.name + " is " + std::string(article(c.field)) + ", not " + std::string(article(field)) + ".");
    }
    return &c;
  }
  return refuse("There is no character called " + std::string(id) + ".");
}

Result<std::optional<CompiledChain>> Characters::environment_chain(std::optional<std::string_view> id) const {
  // No id is a success without a chain, while an unknown id is an error.
  if (!id) return std::optional<CompiledChain>{};
  VORN_TRY(character, get(*id, Field::Environment));
  // Compiled again from the kept document, as `create` does not store the chain, so each caller
  // gets one to move from.
  auto compiled = chain::compile_character_value(character->document);
  if (!compiled) return refuse("Character: " + compiled.error().text());
  return std::optional<CompiledChain>(std::move(compiled->chain));
}

Result<Value> section(const Value& document) {
  auto s = chain::character_section(document);
  if (!s) return refuse("Invalid character.");
  return std::move(*s);
}

Result<std::optional<TrackChainParts>> track_chain(const lf::TrackSound& sound, std::optional<TrackInstrument> instrument,
                                                   const Characters& characters, bool use_body) {
  // The instrument's definition is parsed only when a field asks for the instrument's own section.
  const bool wants_own = (sound.attitude && sound.attitude->own) || (sound.environment && sound.environment->own);
  std::optional<Value> definition;
  if (instrument && wants_own) {
    // A definition that does not parse is simply not available.
    if (auto parsed = json::parse(instrument->definition)) definition = std::move(*parsed);
  }
  Value object = Value::object();
  bool own = false;
  // The pairs hold pointers to the optionals to avoid copying them: `*choice` is the optional and
  // `**choice` the sound in it.
  for (const auto& [field, choice] : {std::pair{Field::Attitude, &sound.attitude}, std::pair{Field::Environment, &sound.environment}}) {
    if (!*choice) continue;
    const lf::FieldSound& f = **choice;
    const std::string_view name = chain::field_name(field);
    // A named character must exist and belong to this field, or the whole call fails.
    if (!f.own) {
      VORN_TRY(character, characters.get(f.character, field));
      VORN_TRY(part, section(character->document));
      object[std::string(name)] = std::move(part);
      continue;
    }
    // An own section saved for another instrument, or one whose definition cannot be read, is
    // skipped without an error; the field is then simply absent.
    if (!instrument || f.character != instrument->id || !definition) continue;
    if (const Value* member = json::find(*definition, name)) {
      object[std::string(name)] = *member;
      own = true;
    }
  }
  const bool has_body = instrument && instrument->compiled && instrument->compiled->body.has_value();
  // The compiled instrument takes part when one of its own sections was used, or when its body is
  // wanted and exists. With `use_body` set and a body present it is passed even if both fields are
  // empty.
  const bool pass = instrument && instrument->compiled && (own || (use_body && has_body));
  auto compiled = chain::compile_track_sound_for(object, pass ? instrument->compiled : nullptr);
  if (!compiled) return refuse("This sound does not fit together: " + compiled.error().text());
  // A successful compile may still yield no chain, which is reported as none and not as an error.
  if (!*compiled) return std::optional<TrackChainParts>{};
  TrackChainParts parts{std::move(**compiled), std::nullopt, own};
  // Named just when the compiled instrument was passed; `for_track` attaches macros on the
  // strength of this name.
  if (pass) parts.instrument = std::string(instrument->id);
  return std::optional<TrackChainParts>(std::move(parts));
}

void FieldChain::apply(Field field, const lf::FieldSound& sound) {
  controls.set_axes(chain, field, sound.axes.first, sound.axes.second);
  // The result is dropped on purpose, so a saved parameter that this chain refuses does not stop
  // the others.
  for (const auto& [id, value] : sound.parameters) (void)controls.set_parameter(chain, id, value);
}

FieldChain FieldChain::create(CompiledChain c, std::optional<std::pair<Field, const lf::FieldSound*>> field,
                              std::uint64_t serial, const vorn_base::ProcessSpec& process) {
  FieldChain out(std::move(c), process);
  // Without a sound to apply, the controls stay as the constructor set them.
  if (field && field->second) out.apply(field->first, *field->second);
  out.serial = serial;
  return out;
}

FieldChain FieldChain::for_track(TrackChainParts parts, const lf::TrackSound& sound, std::optional<Macros> macros,
                                 std::uint64_t serial, const vorn_base::ProcessSpec& process) {
  // Moves only the chain out of `parts`; its `instrument` and `own` members are still read below.
  FieldChain out(std::move(parts.chain), process);
  if (sound.attitude) out.apply(Field::Attitude, *sound.attitude);
  if (sound.environment) out.apply(Field::Environment, *sound.environment);
  // Both are needed: without the name the macros passed in are ignored, and `macros` stays empty.
  if (parts.instrument && macros) {
    out.controls.set_macros(out.chain, *macros);
    out.macros = BodyMacros{std::move(*parts.instrument), *macros};
  }
  out.own = parts.own;
  out.serial = serial;
  return out;
}

std::optional<FieldChain> FieldChain::copy_of(std::string_view instrument, const CompiledInstrument& compiled,
                                              const Macros& macros, std::uint64_t serial,
                                              const vorn_base::ProcessSpec& process) {
  if (!compiled.chain) return std::nullopt;
  // Copies the chain, because the compiled instrument is only borrowed and keeps its own.
  FieldChain out(*compiled.chain, process);
  out.controls.set_macros(out.chain, macros);
  out.macros = BodyMacros{std::string(instrument), macros};
  out.from_instrument = true;
  out.serial = serial;
  return out;
}

// Returns true only when values were changed, so false covers both a chain without macros and
// values equal to the present ones.
bool FieldChain::set_body_macros(const Macros& values) {
  if (!macros) return false;
  bool same = true;
  for (std::size_t i = 0; i < values.size(); ++i) same = same && values[i] == macros->values[i];
  if (same) return false;
  // The remembered values and the controls change together; otherwise the comparison above would
  // judge the next call against values that are not in use.
  macros->values = values;
  controls.set_macros(chain, values);
  return true;
}

}  // namespace vorn_sound_core::fields
