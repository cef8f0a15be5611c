// What the editing steps share: the undo labels, note fitting and snapping,
// take-group membership, note copies and totals, region metrics and the
// copying of regions into a clip. Synchronous functions on the looper state;
// the steps (Worker members in this folder) call them between two host
// requests and do their own awaiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/src/looper/edit_records.h"
#include "core/src/looper/state.h"

namespace vorn_core::looper::edit {

// The fixed texts every undo entry is labelled with.
enum class Label : std::uint8_t {
  Edit, Delete, Add, Quantize, Take, AddTrack, RemoveTrack, RenameTrack, ClearTrack, Volume, Rack,
  Length, Move, Trim, Loop, Split, Duplicate, Paste, Recall, Pass, Drums,
};
inline constexpr std::size_t label_count = 21;
std::string label(Label l);

// The latest beat a placed or moved note may start on.
inline constexpr double last_start = 4095.98;

// The snapped beat of a note entered at `raw` on a grid: the nearest grid
// point, except that a note before the loop end never snaps onto or past it
// (it wraps to 0 while looping, else takes the last grid point before the end).
double snap(double raw, double grid, double length, bool looping);

// Fits a note in place: midi rounded and clamped, duration 0.02 to 4096,
// velocity 0 to 1, the beat clamped to 0 … 4095.98 and snapped to the grid
// with its raw beat kept (no raw beat without a grid).
void fit_note(loop_format::LoopNote& note, const NoteChange& change, bool looping, double grid, double length);

// The note's beat re-snapped to grid q from its raw beat (none for q 0).
void retarget_note(loop_format::LoopNote& note, double q, double length, bool looping);

// The first note with exactly this id: (layer, note).
std::optional<std::pair<std::size_t, std::size_t>> find_note(const State& s, double id);

// True while a pass records into take group g.
bool recording_into(const State& s, double g);
bool grouped(const loop_format::Layer& l) noexcept;

// The layers of a region: its take group, or itself; none for an index out
// of range or a group being recorded into.
std::optional<std::vector<std::size_t>> members(const State& s, double index);

// Copies with fresh ids from the counter, moved by `shift`.
std::vector<loop_format::LoopNote> copies(State& s, const std::vector<loop_format::LoopNote>& notes, double shift);
// Every note (and raw beat) shifted stays in 0 … 4096, 4096 excluded.
bool fits(const std::vector<loop_format::LoopNote>& notes, double shift);
std::size_t total(const State& s);
std::size_t expanded_total(const State& s);
void retarget(const State& s, std::vector<loop_format::LoopNote>& notes, std::size_t track);
void retarget_layers(State& s, const std::vector<std::size_t>& rows, bool explicit_track, std::size_t track);

struct Metrics {
  double lowest = 0;
  double highest = 0;
  double reach = 0;
  std::size_t unit = 0;  // notes that repeat per loop repeat
};
Metrics region_metrics(const State& s, std::size_t row, double start, double end);

// The regions of the loop at a bar length (layer keys given where missing).
std::vector<Region> list_regions(State& s, double bar);

// A clip of the named layers relative to the earliest; none when nothing is
// collected or the clip is not valid.
std::optional<RegionClip> copy_regions(const State& s, const std::vector<double>& indexes, double bar);

// Playing or overdubbing with the host timer running and a loop length: the
// held keys follow a change.
bool follows_held(const State& s);
bool recording(const State& s);

// After the kinds changed: the selected track within them, and the second
// audio target kept only where `State::use_tracks` would keep it.
void settle_targets(State& s);

}  // namespace vorn_core::looper::edit
