// Undo and redo over the bounded edit history; while a pass records, undo
// throws the take or the overdub away instead.
#include "core/src/looper/edit/edit.h"
#include "core/src/looper/looper.h"

namespace vorn_core::looper {

using edit::Label;
using T = Transport::Tag;

namespace {

std::string take_undone() { return "Take undone."; }
std::string overdub_undone() { return "Overdub undone."; }
std::string undone(const std::string& label) { return label == edit::label(Label::Pass) ? "Last layer undone." : "Undone."; }
std::string redone(const std::string& label) { return label == edit::label(Label::Pass) ? "Layer redone." : "Redone."; }

// The document as it stands, for the other history. Its layers are moved,
// not copied: the restore that follows at once replaces them.
Saved moved_out(State& s) {
  // With the layers swapped out, save() has none to copy. They go back before the track count and
  // strips are read, so both are worked out from the whole document. On return `s` holds no
  // layers, so a caller has to go on to restore().
  std::vector<loop_format::Layer> layers;
  layers.swap(s.layers);
  Saved out = s.save();
  s.layers.swap(layers);
  out.tracks = s.growing_tracks ? s.tracks_in_use() : s.track_count;
  out.strips = s.strips();
  out.layers = std::move(s.layers);
  s.layers.clear();
  return out;
}

}  // namespace

Task<Done> Worker::undo() {
  T tag = T::Empty;
  bool jump_back = false;
  double start = 0;
  {
    // Tag and start beat are copied out because the state may not stay in use across an await;
    // each later block takes it afresh.
    auto s = state.use();
    tag = s->transport.tag;
    if (tag == T::Overdubbing) {
      jump_back = s->counting_in();
      start = s->transport.pass->start.beat;
    }
  }
  if (tag == T::Recording) {
    const std::string message = take_undone();
    co_return co_await empty(message);
  }
  if (tag == T::Overdubbing) {
    // An overdub still counting in first returns to the beat its pass was to start from; one
    // already under way keeps its playhead.
    if (jump_back) {
      VORN_CO_CHECK(co_await catch_up());
      VORN_CO_CHECK(co_await jump(start));
    }
    {
      auto s = state.use();
      // Dropped before end_audio() and settle() run, so neither finds notes of the abandoned pass.
      s->pass_notes.clear();
      s->inputs.clear();
    }
    VORN_CO_CHECK(co_await end_audio());
    bool settled = false, sync = false, content = false;
    {
      auto s = state.use();
      settled = s->settle();
      if (settled) {
        s->rebuild();
        sync = edit::follows_held(*s);
      }
    }
    if (sync) VORN_CO_CHECK(co_await sync_held(std::nullopt, std::nullopt));
    if (settled) VORN_CO_CHECK(co_await changed_notice());
    const std::string message = overdub_undone();
    {
      auto s = state.use();
      content = s->content();
      // Playback goes on only if something is left to play; otherwise the looper is emptied below.
      if (content) s->enter(Transport::playing());
    }
    if (!content) co_return co_await empty(message);
    co_return co_await publish(message);
  }
  std::optional<History> entry;
  {
    auto s = state.use();
    if (!s->undo.empty()) {
      entry = std::move(s->undo.back());
      s->undo.pop_back();
      // The entry's label travels with the current document, so redo reports the same kind of
      // step.
      s->redo.push_back(s->history(entry->label, moved_out(*s)));
      s->trim();
    } else if (!s->layers.empty()) {
      // With no filed step left, undo peels off the newest layer. With three layers, redo receives
      // all three and restore() gets the first two.
      Saved current = s->save();
      s->redo.push_back(s->history(edit::label(Label::Pass), current));
      s->trim();
      current.layers.pop_back();
      current.with_cycle = false;
      entry = History{std::move(current), edit::label(Label::Pass), 0};
    }
  }
  // Nothing filed and no layers: ends without a message or a publication.
  if (!entry) co_return Done{};
  const std::string message = undone(entry->label);
  co_return co_await restore(entry->saved, message);
}

Task<Done> Worker::redo() {
  std::optional<History> entry;
  {
    auto s = state.use();
    // Unlike undo, redo does nothing while a pass exists.
    if (s->has_pass() || s->redo.empty()) co_return Done{};
    entry = std::move(s->redo.back());
    s->redo.pop_back();
    s->undo.push_back(s->history(entry->label, moved_out(*s)));
    s->trim();
  }
  const std::string message = redone(entry->label);
  co_return co_await restore(entry->saved, message);
}

}  // namespace vorn_core::looper
