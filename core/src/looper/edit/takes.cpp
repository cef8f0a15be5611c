// Take groups: listing a track's groups, choosing the take that plays and
// deleting a take.
#include <algorithm>

#include "core/src/looper/edit/edit.h"
#include "core/src/looper/looper.h"

namespace vorn_core::looper {

namespace lf = vorn_core::loop_format;
using edit::Label;

// Groups come out in the order their first layer appears, and takes in layer order. Each take
// carries its layer index, which holds until the layers next change.
std::vector<TakeGroup> Worker::takes(double track) {
  auto s = state.use();
  std::vector<TakeGroup> out;
  for (std::size_t i = 0; i < s->layers.size(); ++i) {
    const lf::Layer& l = s->layers[i];
    if (l.track != track || !edit::grouped(l)) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const TakeGroup& g) { return g.group == *l.group; });
    if (it == out.end()) {
      out.push_back(TakeGroup{*l.group, {}});
      it = out.end() - 1;
    }
    it->takes.push_back(Take{l.take, i, l.notes.size(), l.active.value_or(false)});
  }
  return out;
}

std::optional<std::vector<std::size_t>> Worker::members(double index) { return edit::members(*state.use(), index); }

Task<Result<bool>> Worker::choose_take(double group, double take) {
  {
    auto s = state.use();
    // NaN compares unequal to 0 and so passes the first test, which is why it is tested
    // separately.
    if (!(group != 0) || std::isnan(group) || edit::recording_into(*s, group)) co_return false;
    const auto found = std::find_if(s->layers.begin(), s->layers.end(),
                                    [&](const lf::Layer& l) { return l.group == group && l.take == take; });
    // An unknown take or one that already plays returns before `remember`, so it leaves no empty
    // undo step.
    if (found == s->layers.end() || found->active == true) co_return false;
    const auto chosen = found - s->layers.begin();
    s->remember(edit::label(Label::Take));
    // Writes the flag of each member, which leaves exactly the chosen layer active in the group.
    for (std::size_t i = 0; i < s->layers.size(); ++i)
      if (s->layers[i].group == group) s->layers[i].active = static_cast<std::ptrdiff_t>(i) == chosen;
  }
  VORN_CO_CHECK(co_await changed());
  co_return true;
}

Task<Result<bool>> Worker::delete_take(double group, double take) {
  {
    auto s = state.use();
    if (!(group != 0) || std::isnan(group) || edit::recording_into(*s, group)) co_return false;
    std::vector<std::size_t> members;
    for (std::size_t i = 0; i < s->layers.size(); ++i)
      if (s->layers[i].group == group) members.push_back(i);
    const auto found = std::find_if(members.begin(), members.end(), [&](std::size_t m) { return s->layers[m].take == take; });
    // The last take of a group cannot be deleted here.
    if (found == members.end() || members.size() < 2) co_return false;
    const std::size_t gone = *found;
    s->remember(edit::label(Label::Take));
    const bool was_active = s->layers[gone].active == true;
    s->layers.erase(s->layers.begin() + static_cast<std::ptrdiff_t>(gone));
    members.erase(found);
    // Erasing the layer moved the later ones down by one, so their saved indexes must follow.
    for (std::size_t& m : members)
      if (m > gone) m -= 1;
    // Deleting a take that was not active leaves the playing one untouched.
    if (was_active) {
      // The take before the deleted one, or for the first take the one after.
      std::size_t elected = members.front();
      // The last index below the gap wins. For layers 1, 3 and 5, deleting 3 leaves 1 and 4 and
      // elects 1; deleting 1 leaves 2 and 4, none of them below 1, so the front one, 2, stays
      // elected.
      for (const std::size_t m : members)
        if (m < gone) elected = m;
      for (const std::size_t m : members) s->layers[m].active = m == elected;
    }
  }
  // The state taken above is released at the end of its block, before this step suspends.
  VORN_CO_CHECK(co_await changed());
  co_return true;
}

}  // namespace vorn_core::looper
