// The host's effect racks: what each of the renderer's eight rack places
// plays, the racks refused there, the user's saved chains, the cached rack
// view, and what the volume lanes last sent.
//
// Places 0 to 5 are the song's first six track racks, 6 the drums, 7 the
// master. A place plays the chain it was last given until the song's rack
// for it changes; a rack that cannot run is refused with a notice and the
// old chain plays on.
//
// Control thread only, as the host that owns it. Compiling, preparing and
// warming a chain allocate and run here; the chain then moves whole to the
// renderer, which hands replaced chains back through its retired ring. The
// view is an immutable shared value: a copy handed to another thread keeps
// reading what it was built from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/loop_format/record.h"
#include "core/src/looper/looper.h"
#include "core/src/rack/view.h"
#include "dsp/mixer/src/batch.h"
#include "instrument/src/rack/document.h"
#include "instrument/src/rack/unit.h"

namespace vorn_native_audio::control::rack_host {

inline constexpr std::size_t places = 8;
inline constexpr std::size_t track_places = 6;
inline constexpr std::size_t drums_place = 6;
inline constexpr std::size_t master_place = 7;
inline constexpr std::uint32_t session_budget = 480;
// The chain files the user and the tool server write: as large as a chain
// file may be, so one huge file neither stalls the control thread nor
// exhausts its memory.
inline constexpr std::uint64_t chain_file_cap = 4194304;
inline constexpr const char* queue_full_rack = "Control queue full; the rack was not changed.";

using vorn_core::loop_format::Rack;
using vorn_core::loop_format::RackStrip;
using vorn_core::loop_format::RackUnit;
using vorn_instrument::rack::ChainDocument;
using vorn_instrument::rack::CompiledRack;

struct Running {
  Rack rack;              // as the chain was built or last updated
  CompiledRack compiled;  // its knobs' current values follow the updates
  std::uint64_t token = 0;
};

struct Catalog {
  std::vector<vorn_core::rack::RackMenuGroup> menu;
  std::vector<vorn_core::rack::RackChainInfo> chains;
};

struct RackHost {
  std::array<std::optional<Running>, places> running;
  std::array<std::optional<Rack>, places> refused;
  std::vector<ChainDocument> chains;
  std::optional<std::filesystem::path> folder;
  std::optional<std::string> notice;
  std::uint64_t next_token = 0;
  std::uint64_t revision = 1;
  std::shared_ptr<const vorn_core::rack::RackState> state;
  std::optional<Catalog> catalog;
  // The document the last sync left every place settled with: the same
  // document again has nothing new for any place.
  std::shared_ptr<const void> settled_document;
  bool settled = false;

  // Volume lanes.
  std::optional<vorn_core::looper::VolumeClock> program;
  std::map<std::string, vorn_core::loop_format::VolumeLane> program_points;
  std::array<float, vorn_dsp::mixer::lane_count> lanes{1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  bool clock_restart = true;
  // Set once the lanes followed live playing before its first audible note.
  bool lanes_woken = false;

  // Also drops the cached view.
  void raise_revision() noexcept {
    ++revision;
    state.reset();
  }
  // Reads the chains folder again: every ".json" in it, in path order, each
  // at most `chain_file_cap` bytes; what cannot be read or compiled, and ids
  // already taken, are skipped without a message.
  void read_folder();
  std::uint32_t session_cost() const noexcept;
};

// "Track 3", "Drums", "Master".
std::string strip_name(RackStrip::Kind kind, std::uint64_t index);
RackStrip strip_of(std::size_t place) noexcept;
// None for a track strip above 5.
std::optional<std::size_t> place_of(const RackStrip& strip) noexcept;
vorn_dsp::mixer::RackPlace renderer_place(std::size_t place) noexcept;
// The song's rack for a place; a rack without units counts as none.
const Rack* wanted(const vorn_core::loop_format::SongRacks* racks, std::size_t place) noexcept;
// Same units by type, id and options, in order: only values and switches differ.
bool same_structure(const Rack& running, const Rack& wanted);
// Options as sets of names with their values.
bool same_options(const vorn_core::loop_format::Options& a, const vorn_core::loop_format::Options& b);

vorn_instrument::rack::Unit from_format(const RackUnit& unit);
RackUnit from_format(const vorn_instrument::rack::Unit& unit);
std::vector<vorn_instrument::rack::Unit> from_format(const std::vector<RackUnit>& units);
std::vector<RackUnit> from_format(const std::vector<vorn_instrument::rack::Unit>& units);

vorn_core::rack::RackUnitView unit_view(const RackUnit& unit, const vorn_instrument::rack::UnitInfo& info);
vorn_core::rack::RackDisplay display_of(const vorn_instrument::rack::Display& display);

}  // namespace vorn_native_audio::control::rack_host
