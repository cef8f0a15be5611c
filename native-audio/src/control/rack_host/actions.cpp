// One rack action from the page, the agent or the library bridge: an edit of
// a strip's effects becomes a new rack written into the song through the
// looper, so undo moves it, and the sync then brings it to the renderer.
//
// Once the looper took an edit, a failing follow-up is the view's notice and
// never the action's failure: the page would retry an edit that happened.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/loop_format/sound.h"
#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

namespace lf = vorn_core::loop_format;
namespace lp = vorn_core::looper;
namespace rk = vorn_instrument::rack;
using A = vorn_core::rack::RackAction;
using rack_host::Rack;
using rack_host::RackUnit;
using State = std::shared_ptr<const vorn_core::rack::RackState>;

namespace {

template <class T>
Result<T> refuse(std::string text) {
  return std::unexpected(std::move(text));
}

std::vector<RackUnit>::iterator unit_named(Rack& rack, std::string_view id) {
  return std::find_if(rack.units.begin(), rack.units.end(), [&](const RackUnit& u) { return u.id == id; });
}

std::string no_effect(std::string_view id) { return "There is no effect called " + std::string(id) + " on this strip."; }

// Gives null both when the song has no racks and when the key has no lane. Otherwise the pointer
// leads into the song's own racks, so copy the lane before anything may replace the song.
const lf::VolumeLane* lane_in(const lf::SongRacks* racks, const std::string& key) {
  if (racks == nullptr) return nullptr;
  const auto found = racks->volume.find(key);
  return found == racks->volume.end() ? nullptr : &found->second;
}

// The branch is chosen at compile time for each command type. A command without a `strip` member
// gets one static default strip, so the returned reference stays valid; for the others it points
// into `command`, which must outlive its use.
const lf::RackStrip& strip_of(const A::Command& command) {
  return std::visit(
      [](const auto& c) -> const lf::RackStrip& {
        if constexpr (requires { c.strip; }) {
          return c.strip;
        } else {
          static const lf::RackStrip none{};
          return none;
        }
      },
      command);
}

}  // namespace

// An edit is made on a copy of the strip's rack, checked against the budget and handed to the
// looper only if it differs from what the song has. A refusal on the way leaves the song as it
// was. Reading the chains folder and volume edits return early on their own paths.
Result<State> Host::rack(const A& action, std::optional<std::uint64_t> gesture) {
  if (stopped()) return refuse<State>(session_closed);
  // Handled before the song check, so the saved chains can be read again while no song is loaded.
  if (std::holds_alternative<A::ReadChains>(action.command)) {
    racks_.read_folder();
    racks_.raise_revision();
    return rack_state();
  }
  if (!has_song()) return refuse<State>("There is no song to put effects on yet.");
  const lf::RackStrip& strip = strip_of(action.command);
  const auto place = rack_host::place_of(strip);
  if (!place) return refuse<State>("There is no such strip.");

  if (const auto* volume = std::get_if<A::Volume>(&action.command)) {
    // The edit names the song revision it was drawn against. Points drawn on an older song are
    // refused rather than laid over a newer one. `loop_` can be dereferenced here because
    // has_song() was checked above.
    if (volume->revision != loop_->revision) return refuse<State>("The song changed. Try the volume edit again.");
    if (!lf::valid_volume(volume->points))
      return refuse<State>("Use up to 512 ordered volume points between silence and unity.");
    const std::string key = strip.volume_key();
    const lf::VolumeLane* before = lane_in(song_racks(), key);
    // The lane is copied because `before` points into the song's document, which the command below
    // may replace. Comparing through the old pointer afterwards would not be valid.
    const std::optional<lf::VolumeLane> old = before ? std::optional(*before) : std::nullopt;
    VORN_TRY(ran, loop_command(lp::Command::Volume{strip, volume->points}));
    const lf::VolumeLane* after = lane_in(song_racks(), key);
    // Unchanged means equal lanes before and after, or no lane both times. If a lane existed and
    // is now gone, `after` is null and `old` is set, so this is false and the removal counts as a
    // change.
    const bool unchanged = after ? old && *old == *after : !old;
    if (unchanged && !ran.notice)
      return refuse<State>("Volume unchanged. Use a recorded track and finish recording first.");
    (void)sync_volume_lanes();
    // Raising the revision also drops the cached view, so a view built before this notice is not
    // handed out again.
    if (ran.notice) {
      racks_.notice = std::move(ran.notice);
      racks_.raise_revision();
    }
    return rack_state();
  }

  // A rack without units comes back as null, so such a strip starts from a fresh rack with `old`
  // empty. `next` below follows the same rule, which keeps the two comparable.
  const Rack* current = rack_host::wanted(song_racks(), *place);
  const std::optional<Rack> old = current ? std::optional(*current) : std::nullopt;
  Rack working = current ? *current : Rack{};
  // Stays true for edits of single units. Load, SaveAs and Clear turn it off because they set the
  // rack's link to a saved chain themselves.
  bool marks_edit = true;
  // A `set` that took its knobs from the running rack needs no compile:
  // that rack already runs.
  bool compiled_already = false;

  Result<> edited = std::visit(
      [&](const auto& c) -> Result<> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, A::Add>) {
          if (!rk::in_menu(c.type)) return refuse<void>("The Add menu has no " + c.type + ".");
          if (working.units.size() >= rk::max_units)
            return refuse<void>("A strip holds " + std::to_string(rk::max_units) + " effects. Remove one to add another.");
          // The ids in use go to new_unit because later actions address a unit by id and
          // unit_named stops at the first match; a repeated id would hide the second unit.
          std::vector<std::string> ids;
          for (const RackUnit& u : working.units) ids.push_back(u.id);
          VORN_TRY(unit, rk::new_unit(c.type, ids));
          // A position past the end means the end: with three units, 9 inserts at 3 and 1 inserts
          // before the second unit. Without a position the unit is appended.
          const std::size_t at = c.at ? static_cast<std::size_t>(std::min<std::uint64_t>(*c.at, working.units.size()))
                                      : working.units.size();
          working.units.insert(working.units.begin() + static_cast<std::ptrdiff_t>(at), rack_host::from_format(unit));
        } else if constexpr (std::is_same_v<C, A::Remove>) {
          const auto found = unit_named(working, c.unit);
          if (found == working.units.end()) return refuse<void>(no_effect(c.unit));
          working.units.erase(found);
        } else if constexpr (std::is_same_v<C, A::Move>) {
          // Both positions are checked against the full list, but `to` is applied after the unit
          // is taken out. Moving 0 to 2 in a, b, c leaves b, c and inserts at 2, giving b, c, a.
          // The largest allowed `to` is therefore exactly the end of the shortened list.
          if (c.from >= working.units.size() || c.to >= working.units.size())
            return refuse<void>("There is no effect there.");
          RackUnit unit = std::move(working.units[c.from]);
          working.units.erase(working.units.begin() + static_cast<std::ptrdiff_t>(c.from));
          working.units.insert(working.units.begin() + static_cast<std::ptrdiff_t>(c.to), std::move(unit));
        } else if constexpr (std::is_same_v<C, A::SetOn>) {
          const auto found = unit_named(working, c.unit);
          if (found == working.units.end()) return refuse<void>(no_effect(c.unit));
          found->on = c.on;
        } else if constexpr (std::is_same_v<C, A::Set>) {
          // A NaN would pass through std::clamp below unchanged, since comparisons with it are
          // false, and would end up in the song. Infinities are refused here as well.
          if (!std::isfinite(c.value)) return refuse<void>("That value is not a number.");
          const auto found = unit_named(working, c.unit);
          if (found == working.units.end()) return refuse<void>(no_effect(c.unit));
          const std::size_t position = static_cast<std::size_t>(found - working.units.begin());
          const auto& running = racks_.running[*place];
          std::vector<rk::ParamInfo> params;
          // The running rack's knobs may stand in only when that rack equals the song's, as
          // `position` then names the same unit in both. Since only a value changes, the compile
          // and budget check further down can be skipped too.
          if (running && old && running->rack == *old && position < running->compiled.units.size()) {
            params = running->compiled.units[position].params;
            compiled_already = true;
          } else {
            // The unit is compiled alone just to learn its knobs and their ranges.
            // `compiled_already` stays false, so the whole rack is still compiled before the song
            // changes.
            const std::vector<rk::Unit> alone{rack_host::from_format(*found)};
            VORN_TRY(compiled, rk::compile_rack(alone));
            if (!compiled.units.empty()) params = std::move(compiled.units.front().params);
          }
          const auto param =
              std::find_if(params.begin(), params.end(), [&](const rk::ParamInfo& p) { return p.key == c.param; });
          if (param == params.end()) return refuse<void>(found->kind + " has no " + c.param + ".");
          // The value is stored within the knob's range: with a range of 0 to 1, a request for 1.5
          // stores 1.
          found->values[c.param] = std::clamp(c.value, param->min, param->max);
        } else if constexpr (std::is_same_v<C, A::SetOption>) {
          const auto found = unit_named(working, c.unit);
          if (found == working.units.end()) return refuse<void>(no_effect(c.unit));
          const auto menus = rk::option_choices(found->kind);
          const auto menu =
              std::find_if(menus.begin(), menus.end(), [&](const rk::OptionChoices& o) { return o.option == c.option; });
          if (menu == menus.end()) return refuse<void>(found->kind + " has no option " + c.option + ".");
          const auto choice = std::find(menu->choices.begin(), menu->choices.end(), c.value);
          if (choice == menu->choices.end())
            return refuse<void>(c.option + " cannot be " + vorn_base::json::dump(c.value) + ".");
          const auto option = std::find_if(found->options.begin(), found->options.end(),
                                           [&](const auto& o) { return o.first == c.option; });
          // The menu's own value: 4 and 4u are one choice, stored as the menu has it.
          if (option != found->options.end())
            option->second = *choice;
          else
            found->options.emplace_back(c.option, *choice);
        } else if constexpr (std::is_same_v<C, A::Load>) {
          marks_edit = false;
          const rk::ChainDocument* chain = nullptr;
          // Shipped chains are searched first and the user's only if none matched, in line with
          // read_folder, which skips files that carry a shipped id.
          for (const auto& shipped : rk::shipped_chains())
            if (shipped.id == c.chain) {
              chain = &shipped;
              break;
            }
          if (chain == nullptr)
            for (const auto& mine : racks_.chains)
              if (mine.id == c.chain) {
                chain = &mine;
                break;
              }
          if (chain == nullptr) return refuse<void>("There is no saved chain called " + c.chain + ".");
          // Loading replaces the whole rack, units included. It starts with `edited` false, and
          // the next edit of a unit sets it.
          working = Rack{chain->id, chain->name, false, rack_host::from_format(chain->units)};
        } else if constexpr (std::is_same_v<C, A::SaveAs>) {
          marks_edit = false;
          if (working.units.empty()) return refuse<void>("There are no effects on this strip to save.");
          // The file is written before the song changes, so a later refusal leaves the saved chain
          // in the library. The id is taken from the result because save_chain may add a number or
          // reuse the id of a chain with the same name.
          VORN_TRY(saved, save_chain(c.name, working.units));
          working.chain = saved.id;
          working.name = saved.name;
          working.edited = false;
        } else if constexpr (std::is_same_v<C, A::Clear>) {
          marks_edit = false;
          // An empty rack has no units, so `next` stays empty and the looper is asked to remove
          // the strip's rack.
          working = Rack{};
        } else {
          // ReadChains and Volume are instantiated into this branch too, although both returned
          // before the visit.
          return refuse<void>("There is no such strip.");
        }
        return {};
      },
      action.command);
  if (!edited) return std::unexpected(std::move(edited.error()));
  // Only a rack that came from a saved chain, and so has a chain id, can differ from it.
  if (marks_edit && working.chain) working.edited = true;

  std::optional<Rack> next;
  // Removing the last unit ends the same way as Clear: no rack at all, with the chain's id and
  // name gone too. `working` is moved from here and must not be read afterwards.
  if (!working.units.empty()) next = std::move(working);
  if (next && !compiled_already) {
    VORN_TRY(compiled, rk::compile_rack(rack_host::from_format(next->units)));
    std::uint32_t total = compiled.cost;
    // The strip's own running rack is left out because the new one takes its place. If the other
    // places cost 400, a rack of 60 makes 460 and passes, while one of 90 makes 490 and is
    // refused. Checking here keeps such a rack out of the song, where the sync could only refuse
    // it.
    for (std::size_t other = 0; other < rack_host::places; ++other)
      if (other != *place && racks_.running[other]) total += racks_.running[other]->compiled.cost;
    if (total > rack_host::session_budget)
      return refuse<State>("That is more than the engine can run at once: every rack together would need " +
                           std::to_string(total) + " of " + std::to_string(rack_host::session_budget) +
                           ". Remove an effect from another strip first.");
  }
  std::optional<std::string> follow_up;
  // An edit that changes nothing sends no command to the looper, yet still clears the old notice
  // and renews the view below.
  if (next != old) {
    VORN_TRY(ran, loop_command(lp::Command::Rack{strip, std::move(next), gesture}));
    follow_up = std::move(ran.notice);
  }
  // Set before sync_racks, which may put its own notice here when a place refuses its rack. In the
  // other order this line would wipe that message.
  racks_.notice = std::move(follow_up);
  racks_.raise_revision();
  sync_racks();
  if (interactive_ && !stopped())
    if (auto sounds = sync_track_sounds(); !sounds) {
      racks_.notice = std::move(sounds.error());
      racks_.raise_revision();
    }
  return rack_state();
}

}  // namespace vorn_native_audio::control
