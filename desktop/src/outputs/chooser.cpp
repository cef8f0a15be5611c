/*
 * Runs one opening of the output popup from the device list to the user's choice. show gathers
 * devices, window, phase and current device, takes a generation, and builds the items together
 * with the map from item id to device. It registers a handler holding that map before the popup
 * appears, then passes the chosen id to the handler on the main thread. The handler calls choose,
 * which requests the device and leaves the wait for the answer to a spawned job. Everything
 * outside is reached through the Chooser's functions.
 */
#include "desktop/src/outputs/chooser.h"

#include <cmath>
#include <limits>
#include <utility>

#include "desktop/src/outputs/anchor.h"
#include "desktop/src/waiters/waiters.h"

namespace vorn_desktop::outputs {

namespace json = vorn_base::json;
namespace shell = vorn_platform::shell;
using vorn_base::Result;
using vorn_native_window::view::lifecycle::Phase;
using vorn_platform::tasks::Job;

// "System default" comes first, at index 0, and has no device id. A device called "Speakers" that
// is the system's default is listed as "Speakers (system default)".
std::vector<Entry> entries(const std::vector<vorn_native_window::view::OutputDevice>& devices) {
  std::vector<Entry> out;
  out.push_back(Entry{std::nullopt, "System default"});
  for (const auto& d : devices) {
    out.push_back(Entry{d.id, d.is_default ? d.name + " (system default)" : d.name});
  }
  return out;
}

// Generation 3 and index 0 give "vorn-output-3-0"; the same entry in the next opening gets another
// id.
std::string item_id(std::uint64_t generation, std::size_t index) {
  return "vorn-output-" + std::to_string(generation) + "-" + std::to_string(index);
}

std::optional<std::uint64_t> next_generation() {
  std::uint64_t current = MENU.load();
  while (true) {
    if (current == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    // A failed exchange reloads current, so the loop retries with the newer value. On success the
    // old value is returned: a counter at 0 hands out 0 and becomes 1. The maximum is never handed
    // out, so the counter cannot wrap and repeat ids.
    if (MENU.compare_exchange_weak(current, current + 1)) return current;
  }
}

Menu menu(std::uint64_t generation, const std::vector<Entry>& listed, const std::optional<std::string>& current) {
  Menu out;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    std::string id = item_id(generation, i);
    // The map takes a copy of the id first, because the next statement moves it into the item.
    out.choices.emplace(id, listed[i].device_id);
    out.items.push_back(shell::CheckItem{std::move(id), listed[i].label, std::nullopt, true, listed[i].device_id == current});
  }
  return out;
}

namespace {

bool within(double v) { return std::isfinite(v) && v >= 0 && v <= farthest; }

void trace(const Chooser& c, std::string_view stage, json::Value value) {
  if (c.trace) c.trace(stage, std::move(value));
}

// The parameters are taken by value so that the coroutine's frame owns them: the job goes on after
// choose has returned.
Job<void> await_selection(std::shared_ptr<const Chooser> chooser,
                          vorn_native_window::view::OutputReply reply) {
  auto answer = co_await waiters::await_output(chooser->runtime, std::move(reply));
  const bool success = answer && answer->has_value();
  trace(*chooser, "selection-completed", json::Value{{"success", success}});
}

}  // namespace

void choose(const std::shared_ptr<const Chooser>& chooser, const Choices& choices, std::string_view id) {
  const auto found = choices.find(std::string(id));
  if (found == choices.end()) return;
  // Compares phases by their numeric order, so Saving and all phases after it refuse a choice. The
  // test is repeated here because the phase may have moved on while the popup was open.
  if (static_cast<std::uint8_t>(chooser->phase()) >= static_cast<std::uint8_t>(Phase::Saving)) return;
  auto channel = chooser->select(found->second);
  // A refusal (starting, closing, busy) is the user's to retry: nothing shows it.
  if (!channel) return;
  chooser->runtime.spawn(await_selection(chooser, std::move(*channel)));
}

// The functions hold shared pointers to the desktop and the audio layer and so keep them alive.
// The shell and the runtime are plain references and must outlive the chooser.
std::shared_ptr<const Chooser> desktop_chooser(shell::Shell& shell, vorn_platform::tasks::Runtime& runtime,
                                               std::shared_ptr<Desktop> desktop,
                                               std::shared_ptr<vorn_platform::audio::Backend> layer) {
  return std::make_shared<const Chooser>(Chooser{
      .shell = shell,
      .runtime = runtime,
      .list = [layer] { return vorn_native_window::view::output_devices(*layer); },
      .phase = [desktop] { return desktop->handle.lifecycle().phase(); },
      .current = [desktop]() -> std::optional<std::string> {
        auto output = vorn_native_window::view::output_state(desktop->handle.snapshot());
        if (!output) return std::nullopt;
        return std::move(output->device_id);
      },
      .select =
          [desktop](std::optional<std::string> id) {
            return desktop->handle.request_output_select(std::move(id));
          },
      .trace = [desktop](std::string_view stage, json::Value value) { trace(*desktop, stage, std::move(value)); },
  });
}

Job<Result<void>> show(std::shared_ptr<const Chooser> chooser, double x, double y) {
  const Chooser& c = *chooser;
  // Refuses a bad point before spending a blocking device listing on it.
  if (!within(x) || !within(y)) co_return std::unexpected(std::string(invalid_position));
  auto listing = c.runtime.blocking([&c] { return c.list(); });
  auto devices = co_await listing;
  if (!devices) co_return std::unexpected(std::move(devices).error());
  // The window and the phase are read after the wait for the devices, since either may have
  // changed meanwhile.
  auto main = c.shell.window("main");
  if (!main) co_return std::unexpected(std::string(window_closed));
  if (static_cast<std::uint8_t>(c.phase()) >= static_cast<std::uint8_t>(Phase::Saving)) {
    co_return std::unexpected(std::string(closing));
  }
  const std::optional<std::string> current = c.current();
  const auto generation = next_generation();
  if (!generation) co_return std::unexpected(std::string(exhausted));
  const auto size = main->inner_size();
  if (!size) co_return std::unexpected(std::move(size).error());
  const auto scale = main->scale();
  if (!scale) co_return std::unexpected(std::move(scale).error());
  // The size is divided by the scale to match the logical point: 2880 pixels at scale 2 are 1440.
  const auto at = anchor(x, y, size->width / *scale, size->height / *scale);
  if (!at) co_return std::unexpected(std::move(at).error());

  const Menu made = menu(*generation, entries(*devices), current);
  const Choices& choices = made.choices;
  json::Value offered = json::Value::object();
  for (const auto& [id, device] : choices) offered[id] = device ? json::Value(*device) : json::Value(nullptr);
  trace(c, "prepared", json::Value{{"generation", *generation}, {"x", at->x}, {"y", at->y}, {"choices", offered}});

  // One handler per window: this opening's replaces the last one's.
  auto handler = [chooser, choices](shell::Window&, std::string_view id) { choose(chooser, choices, id); };
  main->on_menu(handler);
  trace(c, "show", json::Value(*generation));
  auto popped = c.runtime.blocking([&c, &made, at = *at] { return c.shell.popup("main", made.items, at); });
  auto chosen = co_await popped;
  // Two levels: chosen is an error if the popup failed, and holds an empty optional if it was
  // dismissed without a choice, which still counts as success.
  if (chosen && *chosen) {
    // The shell gives the chosen id back from the popup; it goes to the
    // handler on the main thread, as any other menu choice does.
    c.shell.run_on_main([handler, main, id = **chosen]() mutable { handler(*main, id); });
  }
  trace(c, "dismissed",
        json::Value{{"generation", *generation}, {"error", chosen ? json::Value(nullptr) : json::Value(chosen.error())}});
  if (!chosen) co_return std::unexpected(std::move(chosen).error());
  co_return Result<void>{};
}

}  // namespace vorn_desktop::outputs
