// The dispatcher's rows for the editing commands: each runs its step and
// turns the step's answer into the command's response.
#pragma once

#include "core/src/looper/looper.h"

namespace vorn_core::looper::edit_rows {

using Kind = Command::Kind;
using Row = Task<Result<Response>>;

// Both parameters are references, and a coroutine keeps the reference and not the object, so the
// worker and the command must outlive the returned task.
Row undo(Worker& w, Kind& k);
Row redo(Worker& w, Kind& k);
Row clear(Worker& w, Kind& k);
Row clear_track(Worker& w, Kind& k);
Row add_track(Worker& w, Kind& k);
Row remove_track(Worker& w, Kind& k);
Row rename_track(Worker& w, Kind& k);
Row remove_track_at(Worker& w, Kind& k);
// Reads nothing from the command, so this row accepts any kind; the same holds for the other rows
// without arguments.
Row regions(Worker& w, Kind& k);
Row takes(Worker& w, Kind& k);
Row choose_take(Worker& w, Kind& k);
Row set_instrument(Worker& w, Kind& k);
Row quantize(Worker& w, Kind& k);
Row set_length(Worker& w, Kind& k);
Row edit_note(Worker& w, Kind& k);
// Answers with a count, where the single-note row above answers with a flag.
Row edit_notes(Worker& w, Kind& k);
Row delete_note(Worker& w, Kind& k);
Row delete_notes(Worker& w, Kind& k);
Row add_note(Worker& w, Kind& k);
Row batch_begin(Worker& w, Kind& k);
Row batch_end(Worker& w, Kind& k);
Row region_move(Worker& w, Kind& k);
Row region_delete(Worker& w, Kind& k);
// Answers with a MaybeNumber and not the flag that moving or deleting a region gives.
Row region_duplicate(Worker& w, Kind& k);
Row region_split(Worker& w, Kind& k);
Row region_loop(Worker& w, Kind& k);
Row region_trim(Worker& w, Kind& k);
Row delete_take(Worker& w, Kind& k);
Row set_kind(Worker& w, Kind& k);
Row set_sound(Worker& w, Kind& k);
Row regions_copy(Worker& w, Kind& k);
Row regions_paste(Worker& w, Kind& k);
Row rack(Worker& w, Kind& k);
Row volume(Worker& w, Kind& k);

}  // namespace vorn_core::looper::edit_rows
