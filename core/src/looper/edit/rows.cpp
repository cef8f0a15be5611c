/*
 * Adapts editing commands to the worker's steps: a row takes its arguments out of the command
 * variant, runs the matching Worker method and wraps the result in the Response alternative for
 * that command. Two macros generate the rows that answer with a plain Done or with a flag, and the
 * rows with other answers are written out by hand. A failed step leaves the row early through the
 * VORN_CO macros, so the wrapping is reached on success. The rows keep no state of their own.
 */
#include "core/src/looper/edit/rows.h"

namespace vorn_core::looper::edit_rows {

namespace {

using C = Command;
using R = Response;

Response done() { return R::Done{}; }

// `std::get` throws if the variant holds another alternative, so a row must be run with its own
// kind of command.
template <class K>
K& get(Kind& k) {
  return std::get<K>(k);
}

}  // namespace

// `call` is pasted into the body as text, which is why the arguments below can name `w` and `k`.
// The cast to void covers steps that take nothing from the command.
#define VORN_DONE_ROW(name, call)          \
  Row name(Worker& w, Kind& k) {           \
    (void)k;                               \
    VORN_CO_CHECK(co_await call);          \
    co_return done();                      \
  }
// A false flag is still a successful response: it tells that the step declined or changed nothing,
// while errors leave through VORN_CO_TRY.
#define VORN_FLAG_ROW(name, call)          \
  Row name(Worker& w, Kind& k) {           \
    (void)k;                               \
    VORN_CO_TRY(flag, co_await call);      \
    co_return Response(R::Flag{flag});     \
  }

VORN_DONE_ROW(undo, w.undo())
VORN_DONE_ROW(redo, w.redo())
VORN_DONE_ROW(clear, w.clear())
VORN_DONE_ROW(clear_track, w.clear_track(get<C::ClearTrack>(k).track))
VORN_FLAG_ROW(add_track, w.add_track())
VORN_FLAG_ROW(remove_track, w.remove_track())
VORN_FLAG_ROW(rename_track, w.rename_track(get<C::RenameTrack>(k).track, get<C::RenameTrack>(k).name))
VORN_FLAG_ROW(remove_track_at, w.remove_track_at(get<C::RemoveTrackAt>(k).track))
VORN_FLAG_ROW(choose_take, w.choose_take(get<C::ChooseTake>(k).group, get<C::ChooseTake>(k).take))
VORN_DONE_ROW(set_instrument, w.set_instrument(get<C::SetInstrument>(k).track, get<C::SetInstrument>(k).instrument))
VORN_DONE_ROW(quantize, w.quantize(get<C::Quantize>(k).track, get<C::Quantize>(k).grid))
VORN_DONE_ROW(set_length, w.set_length(get<C::SetLength>(k).length))
VORN_FLAG_ROW(edit_note, w.edit_note(get<C::EditNote>(k).id, get<C::EditNote>(k).change))
VORN_FLAG_ROW(delete_note, w.delete_note(get<C::DeleteNote>(k).id))
VORN_DONE_ROW(batch_end, w.batch_end())
VORN_FLAG_ROW(region_move,
              w.region_move(get<C::RegionMove>(k).index, get<C::RegionMove>(k).delta, get<C::RegionMove>(k).track))
VORN_FLAG_ROW(region_delete, w.region_delete(get<C::RegionDelete>(k).index))
VORN_FLAG_ROW(region_split, w.region_split(get<C::RegionSplit>(k).index, get<C::RegionSplit>(k).beat))
VORN_FLAG_ROW(region_loop, w.region_loop(get<C::RegionLoop>(k).index, get<C::RegionLoop>(k).times))
VORN_FLAG_ROW(region_trim,
              w.region_trim(get<C::RegionTrim>(k).index, get<C::RegionTrim>(k).start, get<C::RegionTrim>(k).end))
VORN_FLAG_ROW(delete_take, w.delete_take(get<C::DeleteTake>(k).group, get<C::DeleteTake>(k).take))
VORN_FLAG_ROW(set_kind, w.set_kind(get<C::SetKind>(k).track, get<C::SetKind>(k).kind))
VORN_DONE_ROW(set_sound, w.set_sound(get<C::SetSound>(k).sound))
VORN_FLAG_ROW(rack, w.set_rack(get<C::Rack>(k).strip, get<C::Rack>(k).rack, get<C::Rack>(k).gesture))
VORN_DONE_ROW(volume, w.set_volume_lane(get<C::Volume>(k).strip, get<C::Volume>(k).points))

#undef VORN_DONE_ROW
#undef VORN_FLAG_ROW

Row regions(Worker& w, Kind&) {
  VORN_CO_TRY(listed, co_await w.regions());
  co_return Response(std::move(listed));
}

// `Worker::takes` is an ordinary call that returns its list directly, so there is nothing to await
// and no error to pass on.
Row takes(Worker& w, Kind& k) { co_return Response(R::Takes{w.takes(get<C::Takes>(k).track)}); }

Row edit_notes(Worker& w, Kind& k) {
  VORN_CO_TRY(count, co_await w.edit_notes(get<C::EditNotes>(k).edits));
  co_return Response(R::Number{count});
}

Row delete_notes(Worker& w, Kind& k) {
  VORN_CO_TRY(count, co_await w.delete_notes(get<C::DeleteNotes>(k).ids));
  co_return Response(R::Number{count});
}

Row add_note(Worker& w, Kind& k) {
  // `c` refers into the caller's command and is used to start the step, so the command has to stay
  // alive until the row finishes.
  auto& c = get<C::AddNote>(k);
  VORN_CO_TRY(id, co_await w.add_note(c.track, c.note));
  co_return Response(R::MaybeNumber{id});
}

// Starting a batch is a plain call too, while ending one is awaited and can fail.
Row batch_begin(Worker& w, Kind&) { co_return Response(R::Flag{w.batch_begin()}); }

Row region_duplicate(Worker& w, Kind& k) {
  auto& c = get<C::RegionDuplicate>(k);
  VORN_CO_TRY(row, co_await w.region_duplicate(c.index, c.to, c.track));
  co_return Response(R::MaybeNumber{row});
}

Row regions_copy(Worker& w, Kind& k) {
  VORN_CO_TRY(clip, co_await w.regions_copy(get<C::RegionsCopy>(k).indexes));
  // The clip is moved into the response, which saves a second copy of its contents.
  co_return Response(R::Clip{std::move(clip)});
}

Row regions_paste(Worker& w, Kind& k) {
  auto& c = get<C::RegionsPaste>(k);
  VORN_CO_TRY(pasted, co_await w.regions_paste(c.clip, c.track, c.beat));
  co_return Response(R::Pasted{std::move(pasted)});
}

}  // namespace vorn_core::looper::edit_rows
