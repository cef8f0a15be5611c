/*
 * Reads the parts of a voice definition that several planners share: its filter chain and its
 * single source. Both functions stop at the first problem and return it as an error, with the
 * family's own wording passed in by the caller.
 */
#include "instrument/src/compile/voice_filters.h"

#include "base/src/result.h"

namespace vorn_instrument::compile {

// Walks the blocks in order and fills each filter slot at most once. An empty chain is valid and
// returns both slots empty. The stored numbers are parameter indexes, to be evaluated later.
Result<FilterChain> filter_chain(Compiler& c, const Obj& voice, const FilterChainWords& words) {
  FilterChain out;
  auto member = voice.req("chain");
  if (!member) return std::unexpected(std::move(member.error()));
  auto blocks = member->node().array();
  if (!blocks) return std::unexpected(std::move(blocks.error()));
  for (const json::Owned& element : *blocks) {
    auto block = element.node().map();
    if (!block) return std::unexpected(std::move(block.error()));
    auto type = block->req("type");
    if (!type) return std::unexpected(std::move(type.error()));
    // The type is settled before the fields are checked, since each kind allows a different set of
    // fields.
    auto kind = type->node().choice(words.kinds);
    if (!kind) return std::unexpected(unsupported_choice(std::move(kind.error()), words.choice_why));
    const auto refuse = [&](std::string_view message) {
      return std::unexpected(element.node().error(ErrorKind::Unsupported, std::string(message)));
    };
    const Range q_range = Range::fixed(0.0001, 40.0);
    if (*kind == "lowpass") {
      // Testing both slots enforces the order as well as the count: low_shelf followed by lowpass
      // is refused even though each appears once.
      if (out.lowpass || out.low_shelf) return refuse("the voice has one lowpass, before any low_shelf");
      auto lp = element.node().object({"type", "cutoff", "q", "sweep"});
      if (!lp) return std::unexpected(std::move(lp.error()));
      // The field is on the allowed list above so that it reaches this refusal with the family's
      // wording.
      if (const auto sweep = lp->get("sweep")) {
        return std::unexpected(sweep->node().error(ErrorKind::Unsupported, std::string(words.no_sweep)));
      }
      auto cutoff_node = lp->req("cutoff");
      if (!cutoff_node) return std::unexpected(std::move(cutoff_node.error()));
      auto cutoff = c.param(*cutoff_node, note_inputs, Range::hz0_to_nyquist());
      if (!cutoff) return std::unexpected(std::move(cutoff.error()));
      auto q = c.opt_param(*lp, "q", note_inputs, 0.707, q_range);
      if (!q) return std::unexpected(std::move(q.error()));
      out.lowpass = {*cutoff, *q};
    } else if (*kind == "low_shelf") {
      if (out.low_shelf) return refuse("the voice has one low_shelf");
      auto shelf = element.node().object({"type", "frequency", "q", "gain_db"});
      if (!shelf) return std::unexpected(std::move(shelf.error()));
      auto frequency_node = shelf->req("frequency");
      if (!frequency_node) return std::unexpected(std::move(frequency_node.error()));
      auto frequency = c.param(*frequency_node, note_inputs, Range::hz0_to_nyquist());
      if (!frequency) return std::unexpected(std::move(frequency.error()));
      auto q = c.opt_param(*shelf, "q", note_inputs, 0.707, q_range);
      if (!q) return std::unexpected(std::move(q.error()));
      auto gain_node = shelf->req("gain_db");
      if (!gain_node) return std::unexpected(std::move(gain_node.error()));
      auto gain = c.param(*gain_node, note_inputs, Range::fixed(-40.0, 40.0));
      if (!gain) return std::unexpected(std::move(gain.error()));
      out.low_shelf = {*frequency, *q, *gain};
    } else {
      // Reached by a kind that the caller lists in words.kinds but that is neither filter.
      return refuse(words.other_kind);
    }
  }
  return out;
}

Result<json::Owned> only_source(const Obj& voice, std::string_view refusal) {
  VORN_TRY(member, voice.req("sources"));
  VORN_TRY(sources, member.node().array());
  // Checked ahead of the empty case so that the error points at the first surplus source.
  if (sources.size() >= 2) return std::unexpected(sources[1].node().error(ErrorKind::Unsupported, std::string(refusal)));
  if (sources.empty()) return std::unexpected(member.node().error(ErrorKind::Unsupported, std::string(refusal)));
  // The list is local, so its element is moved out to the caller.
  return std::move(sources[0]);
}

}  // namespace vorn_instrument::compile
