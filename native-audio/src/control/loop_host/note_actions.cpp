// One timeline note action from the page: admitted against the revision the
// page saw, run as one looper command or as an undoable batch, and answered
// with the record the page's edit receipt reports.
#include <string>
#include <utility>
#include <variant>

#include "core/src/song_control/note_plan.h"
#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

namespace json = vorn_base::json;
namespace lp = vorn_core::looper;
namespace sc = vorn_core::song_control;
using N = vorn_core::timeline_notes::commands::NoteAction;
using loop_host::NoteActionResult;

namespace {

std::size_t notes_carried(const N& action) {
  if (const auto* e = std::get_if<N::Edit>(&action.kind)) return e->edits.size();
  if (const auto* d = std::get_if<N::Delete>(&action.kind)) return d->ids.size();
  if (const auto* p = std::get_if<N::Place>(&action.kind)) return p->notes.size();
  return 0;
}

// 255 admitted on the revision check, else the refusal code.
std::uint8_t admission(const N& action, const lp::Publication& publication, std::uint64_t seen, std::uint64_t current) {
  const lp::Mode state = publication.state;
  const bool empty = state == lp::Mode::Empty;
  const auto check = [&]() -> std::uint8_t { return seen == current ? NoteActionResult::accepted_code : 0; };
  if (empty) {
    if (const auto* p = std::get_if<N::Place>(&action.kind); p && p->initialize_length) return check();
    if (std::holds_alternative<N::RegionPaste>(action.kind) || std::holds_alternative<N::Length>(action.kind) ||
        std::holds_alternative<N::Cycle>(action.kind))
      return check();
    return 2;
  }
  if (state == lp::Mode::Overdubbing && std::holds_alternative<N::Locate>(action.kind)) return check();
  if (state == lp::Mode::Recording || state == lp::Mode::Overdubbing) return 1;
  return check();
}

}  // namespace

void Host::note_action_event(const N& action, std::uint64_t seen, std::uint64_t current, bool accepted) {
  // Written whatever the bound: the page matches every action with its answer.
  events_.rows.push_back(json::Value{{"kind", "loop-note-command"},
                                     {"revision", seen},
                                     {"currentRevision", current},
                                     {"notes", notes_carried(action)},
                                     {"accepted", accepted}});
}

Result<NoteActionResult> Host::apply_note_action(std::uint64_t revision, const N& action) {
  if (!loop_ || loop_->disposed || !loop_->snapshot) return std::unexpected(std::string("No native looper."));
  const std::uint64_t current = loop_->snapshot->revision;
  const std::uint8_t admitted = admission(action, loop_->snapshot->publication, revision, current);
  if (admitted != NoteActionResult::accepted_code) {
    note_action_event(action, revision, current, false);
    return NoteActionResult{std::nullopt, std::nullopt, std::nullopt, current, false, admitted, std::nullopt};
  }

  sc::NoteOutcome outcome;
  std::optional<std::vector<double>> added;
  sc::Plan plan = sc::note_plan(action);
  if (auto* single = std::get_if<lp::Command>(&plan)) {
    VORN_TRY(answer, run_loop(std::move(*single)));
    outcome = sc::note_outcome(action, answer);
  } else {
    auto& commands = std::get<std::vector<lp::Command>>(plan);
    VORN_TRY(begun, run_loop(lp::Command::BatchBegin{}));
    (void)begun;
    added.emplace();
    Result<> stopped;
    for (lp::Command& command : commands) {
      const bool adds = std::holds_alternative<lp::Command::AddNote>(command.kind);
      auto answer = run_loop(std::move(command));
      if (!answer) {
        stopped = std::unexpected(std::move(answer.error()));
        break;
      }
      if (!adds) continue;
      const auto* id = std::get_if<lp::Response::MaybeNumber>(&answer->kind);
      if (!id || !id->value) {
        stopped = std::unexpected(std::string("Looper did not accept the pasted note."));
        break;
      }
      added->push_back(*id->value);
    }
    // The batch closes and the view follows whether or not the plan ran
    // to its end: the notes placed before the refusal stand as one edit.
    auto ended = run_loop(lp::Command::BatchEnd{});
    auto refreshed = refresh_loop();
    if (!stopped) return std::unexpected(std::move(stopped.error()));
    if (!ended) return std::unexpected(std::move(ended.error()));
    if (!refreshed) return std::unexpected(std::move(refreshed.error()));
    outcome = sc::placed(*added);
  }

  NoteActionResult result{outcome, std::move(added), outcome.clipboard, 0, outcome.applied,
                          outcome.applied ? NoteActionResult::accepted_code : std::uint8_t{2}, std::nullopt};
  // The action happened: what fails from here is its notice.
  if (auto refreshed = refresh_loop(); !refreshed) result.notice = std::move(refreshed.error());
  if (!loop_->snapshot) return std::unexpected(std::string("No native loop snapshot."));
  result.revision = loop_->snapshot->revision;
  note_action_event(action, revision, result.revision, result.accepted);
  return result;
}

}  // namespace vorn_native_audio::control
