/*
 * Translates the instrument library's records into the view's own and wraps its catalog and its
 * service. `Service::start` launches the library and takes a `Catalog` from it; readers then poll
 * `revision` or copy the whole state with `snapshot`, which runs `state_of` and through it the
 * smaller converters. `hand_to` gives the running library to the session, while the catalog handle
 * stays usable. `reading`, `source` and `paths` cross between the view's types and the library's.
 */
#include "native-window/src/view/library.h"

#include "native-audio/src/library/library.h"
#include "native-audio/src/library/paths.h"
#include "native-window/src/session/worker.h"
#include "native-window/src/view/library_source.h"

namespace vorn_native_window::view::library {

namespace lib = vorn_native_audio::library;

namespace {

Folders folders_of(const lib::Paths& p) {
  return {.root = p.root, .instruments = p.instruments, .characters = p.characters, .chains = p.chains};
}

Status status_of(lib::Status s) {
  switch (s) {
    case lib::Status::Loading:
      return Status::Loading;
    case lib::Status::Ready:
      return Status::Ready;
    // Error leaves the switch for the return below, so each path yields a value; without a default
    // label, a compiler that checks switches can point out a status added later.
    case lib::Status::Error:
      break;
  }
  return Status::Error;
}

Control control_of(const vorn_sound_core::controls::PlayerControl& c) {
  Control out{.name = c.name, .label = c.label, .poles = c.poles, .readout = std::nullopt,
              .default_value = c.default_value};
  if (c.readout) {
    out.readout = Readout{
        .from = c.readout->from, .to = c.readout->to, .unit = c.readout->unit, .exponential = c.readout->exponential};
  }
  return out;
}

Entry entry_of(const lib::Entry& e) {
  Entry out{.id = e.id,
            .name = e.name,
            .description = e.description,
            .words = e.words,
            .family = e.family,
            .controls = {},
            .origin = e.origin,
            .status = status_of(e.status),
            .playing = e.playing,
            .stock = e.stock,
            .generation = e.generation,
            .load_seconds = e.load_seconds,
            .zones = e.zones,
            .bytes = e.bytes,
            .errors = e.errors,
            .warnings = e.warnings};
  out.controls.reserve(e.controls.size());
  for (const auto& c : e.controls) out.controls.push_back(control_of(c));
  return out;
}

State state_of(const lib::State& s) {
  State out{.budgets = s.budgets,
            .root = s.root,
            .instruments = {},
            .characters = s.characters,
            .notice = s.notice,
            .revision = s.revision,
            .bytes = s.bytes};
  out.instruments.reserve(s.instruments.size());
  for (const auto& e : s.instruments) out.instruments.push_back(entry_of(e));
  return out;
}

}  // namespace

Folders Folders::under(std::filesystem::path root) { return folders_of(lib::Paths::under(std::move(root))); }

Folders folders(const std::filesystem::path& data) { return folders_of(lib::Paths::resolve(data)); }

// A linear search in which the first match wins, and null means not listed. The pointer goes into
// this state's own vector, so it lasts only while the state lives and `instruments` is unchanged;
// do not keep one taken from a temporary snapshot.
const Entry* State::entry(std::string_view id) const noexcept {
  for (const auto& e : instruments)
    if (e.id == id) return &e;
  return nullptr;
}

std::uint64_t Catalog::revision() const { return source_->catalog.revision(); }

State Catalog::snapshot() const {
  State out;
  // The whole conversion runs inside the callback, so entries, revision and bytes come from one
  // published state, and `out` owns its copies after the read ends.
  source_->catalog.read([&out](const lib::State& s) { out = state_of(s); });
  return out;
}

// Looks the id up inside the read, which spares the full copy `snapshot` makes; the answer holds
// for the moment of that read.
bool Catalog::holds(std::string_view id) const {
  bool held = false;
  source_->catalog.read([&](const lib::State& s) { held = s.entry(id) != nullptr; });
  return held;
}

Catalog reading(lib::Catalog catalog) { return Catalog(std::make_shared<const Catalog::Source>(std::move(catalog))); }

lib::Catalog source(const Catalog& catalog) { return catalog.source().catalog; }

lib::Paths paths(const Folders& folders) {
  return {.root = folders.root, .instruments = folders.instruments, .characters = folders.characters,
          .chains = folders.chains};
}

struct Service::Held {
  Catalog catalog;
  std::shared_ptr<lib::Library> library;
};

vorn_base::Result<Service> Service::start(const std::filesystem::path& data) {
  auto started = lib::Library::start_desktop(data);
  if (!started) return std::unexpected(std::move(started).error());
  // The catalog has to be taken while `started` still holds the library, because the next
  // statement moves it out.
  Catalog catalog = reading(started->catalog());
  return Service(std::make_shared<Held>(
      Held{.catalog = std::move(catalog), .library = std::make_shared<lib::Library>(std::move(*started))}));
}

Catalog Service::catalog() const { return held_->catalog; }

// Empties the library pointer in the shared `Held`, so copies of this service lose it too and a
// second call would hand over null. `catalog()` is unaffected.
void Service::hand_to(session::Start& start) && { start.library = std::move(held_->library); }

}  // namespace vorn_native_window::view::library
