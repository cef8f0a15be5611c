/*
 * Turns events into JSON for the page: a kind's wire name, the whole answer to the events poll,
 * and a command reply's text. Nested records are left to their own put overloads.
 */
#include "desktop-protocol/src/events/events.h"

namespace vorn_desktop_protocol {
using namespace std::string_view_literals;

std::string_view type_of(const Event::Kind& kind) noexcept {
  // Looked up by the variant's index, so the names must follow the order of Event::Kind's
  // alternatives: Move is index 7 and gives "move". The assertion compares the counts, not the
  // order.
  constexpr std::array types{"midi"sv,    "reset"sv,    "voiceOn"sv, "voiceRefused"sv, "voiceOff"sv,
                             "lightOn"sv, "lightOff"sv, "move"sv,    "hit"sv,          "chord"sv};
  static_assert(types.size() == std::variant_size_v<Event::Kind>);
  return types[kind.index()];
}

void put(vorn_base::json::TextWriter& out, const Events& e) {
  out.begin_object();
  write::member(out, "version", bridge_version);
  write::member(out, "closeRequest", e.close_request);
  write::member(out, "health", e.health);
  out.key("clock");
  if (e.clock) {
    put(out, *e.clock);
  } else {
    out.null();
  }
  write::member(out, "events", e.events);
  write::member(out, "receipts", e.receipts);
  out.end_object();
}

void write_reply(std::string& out, const std::optional<CommandReply>& reply) {
  vorn_base::json::TextWriter w(out);
  if (!reply) {
    w.null();
    return;
  }
  std::visit([&](const auto& shape) { write::scalar(w, shape); }, *reply);
}

}  // namespace vorn_desktop_protocol
