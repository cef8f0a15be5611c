/*
 * Translates a timeline note action into looper commands on the way in, and reads the looper's
 * answer back into an outcome on the way out. Both directions visit `action.kind` and pick a
 * branch by its type at compile time, so `note_outcome` must be given the same action that
 * `note_plan` was given. They share no state; the pairing of action and answer is up to the
 * caller. `placed` builds the outcome for a placement from its note ids.
 */
#include "core/src/song_control/note_plan.h"

#include "base/src/saturate.h"

namespace vorn_core::song_control {

namespace {

using looper::Command;
using looper::Response;
using N = timeline_notes::commands::NoteAction;

// The command fields filled through this are doubles, which hold whole numbers exactly up to 2^53;
// a larger index would be rounded.
double number(std::uint64_t x) { return static_cast<double>(x); }

// None means the answer is of another kind, which is different from a flag that is false. The
// callers here fold both into "not applied".
std::optional<bool> flag(const Response& r) {
  if (const auto* f = std::get_if<Response::Flag>(&r.kind)) return f->value;
  return std::nullopt;
}

// Leaves region, selection and clipboard absent, so the receipt only says whether something
// changed.
NoteOutcome changed(const Response& answer) { return NoteOutcome{{}, {}, {}, flag(answer).value_or(false)}; }

// Applied: `region` and an empty selection; otherwise nothing at all.
NoteOutcome selected(bool applied, std::optional<std::uint64_t> region) {
  if (!applied) return NoteOutcome{};
  // The outer optional is built explicitly so that an empty `region` becomes a present null and
  // not an absent field. `selected(true, nullopt)` therefore says "no region is selected", while a
  // bare `NoteOutcome{}` says nothing about the region.
  return NoteOutcome{std::optional<std::optional<std::uint64_t>>(region), std::vector<double>{}, {}, true};
}

}  // namespace

Plan note_plan(const N& action) {
  using C = Command;
  return std::visit(
      [&](const auto& a) -> Plan {
        using K = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<K, N::Edit>) {
          return C(C::EditNotes{a.edits});
        } else if constexpr (std::is_same_v<K, N::Delete>) {
          return C(C::DeleteNotes{a.ids});
        } else if constexpr (std::is_same_v<K, N::Place>) {
          std::vector<C> out;
          for (const looper::AddedNote& n : action.additions()) {
            out.emplace_back(C::AddNote{number(a.track), n});
            // The length goes in once, straight after the first note: three additions with an
            // initial length give AddNote, SetLength, AddNote, AddNote. With no additions the list
            // stays empty and no length is set.
            if (out.size() == 1 && a.initialize_length) out.emplace_back(C::SetLength{*a.initialize_length});
          }
          return out;
        } else if constexpr (std::is_same_v<K, N::RegionMove>) {
          std::optional<double> track;
          if (a.track) track = number(*a.track);
          return C(C::RegionMove{number(a.layer), a.delta, track});
        } else if constexpr (std::is_same_v<K, N::RegionLoop>) {
          return C(C::RegionLoop{number(a.layer), a.times});
        } else if constexpr (std::is_same_v<K, N::RegionCopy>) {
          // The command takes a list of regions; the inner braces make a list of one.
          return C(C::RegionsCopy{{number(a.layer)}});
        } else if constexpr (std::is_same_v<K, N::RegionPaste>) {
          looper::PastedClip clip{{}, a.clip};
          return C(C::RegionsPaste{std::move(clip), number(a.track), a.at});
        } else if constexpr (std::is_same_v<K, N::RegionDuplicate>) {
          // Both places are left empty here; the variant below fills in position and track.
          return C(C::RegionDuplicate{number(a.layer), std::nullopt, std::nullopt});
        } else if constexpr (std::is_same_v<K, N::RegionDuplicateAt>) {
          return C(C::RegionDuplicate{number(a.layer), a.at, number(a.track)});
        } else if constexpr (std::is_same_v<K, N::RegionDelete>) {
          return C(C::RegionDelete{number(a.layer)});
        } else if constexpr (std::is_same_v<K, N::RegionTrim>) {
          return C(C::RegionTrim{number(a.layer), a.start, a.end});
        } else if constexpr (std::is_same_v<K, N::RegionSplit>) {
          return C(C::RegionSplit{number(a.layer), a.at});
        } else if constexpr (std::is_same_v<K, N::ClearTrack>) {
          return C(C::ClearTrack{number(a.track)});
        } else if constexpr (std::is_same_v<K, N::Length>) {
          return C(C::SetLength{a.length});
        } else if constexpr (std::is_same_v<K, N::Locate>) {
          return C(C::Locate{a.at});
        } else if constexpr (std::is_same_v<K, N::ChooseTake>) {
          return C(C::ChooseTake{a.group, a.take});
        } else if constexpr (std::is_same_v<K, N::DeleteTake>) {
          return C(C::DeleteTake{a.group, a.take});
        } else {
          // Takes the one kind not named above, and compiles only if that kind has `start` and
          // `end`. A new action kind needs its own branch before this one.
          return C(C::SetCycle{a.start, a.end});
        }
      },
      action.kind);
}

NoteOutcome note_outcome(const N& action, const Response& answer) {
  return std::visit(
      [&](const auto& a) -> NoteOutcome {
        using K = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<K, N::Delete>) {
          // Does not consult the answer: the selection is emptied and the region left absent,
          // unlike the branch below, which sets the region to null.
          return NoteOutcome{{}, std::vector<double>{}, {}, true};
        } else if constexpr (std::is_same_v<K, N::ClearTrack>) {
          return selected(true, std::nullopt);
        } else if constexpr (std::is_same_v<K, N::RegionMove> || std::is_same_v<K, N::RegionLoop> ||
                             std::is_same_v<K, N::ChooseTake> || std::is_same_v<K, N::Cycle>) {
          return changed(answer);
        } else if constexpr (std::is_same_v<K, N::RegionDelete> || std::is_same_v<K, N::RegionSplit> ||
                             std::is_same_v<K, N::DeleteTake>) {
          return selected(flag(answer).value_or(false), std::nullopt);
        } else if constexpr (std::is_same_v<K, N::RegionTrim>) {
          // A trimmed region stays selected, whereas the deleting and splitting branch above ends
          // with none selected.
          return selected(flag(answer).value_or(false), a.layer);
        } else if constexpr (std::is_same_v<K, N::RegionCopy>) {
          const auto* c = std::get_if<Response::Clip>(&answer.kind);
          if (!c || !c->clip) return NoteOutcome{};
          return NoteOutcome{{}, {}, c->clip, true};
        } else if constexpr (std::is_same_v<K, N::RegionPaste>) {
          const auto* p = std::get_if<Response::Pasted>(&answer.kind);
          // Missing indexes mean the paste did not apply. A present but empty list still counts as
          // applied, with a null region; for indexes 4, 5 the outcome selects region 4.
          if (!p || !p->indexes) return NoteOutcome{};
          std::optional<std::uint64_t> first;
          if (!p->indexes->empty()) first = p->indexes->front();
          return selected(true, first);
        } else if constexpr (std::is_same_v<K, N::RegionDuplicate> || std::is_same_v<K, N::RegionDuplicateAt>) {
          const auto* n = std::get_if<Response::MaybeNumber>(&answer.kind);
          if (!n || !n->value) return NoteOutcome{};
          // The looper reports the new region's index as a number, which is turned back into the
          // integer form that the outcome uses.
          return selected(true, vorn_base::to_u64(*n->value));
        } else {
          // The kinds left over, such as edits and locates, count as applied whatever the answer
          // holds.
          return NoteOutcome{{}, {}, {}, true};
        }
      },
      action.kind);
}

NoteOutcome placed(std::vector<double> ids) { return NoteOutcome{{}, std::move(ids), {}, true}; }

}  // namespace vorn_core::song_control
