// Files dragged from the system over the main window or the drums panel: one
// drag per window label from its enter to its drop or leave, with the drum
// voice the page says is under the files; where a drop goes (the song list's
// open queues, a drum pad, the instrument maker, or nowhere); and the page
// call that shows the drag to the page.
//
// Threads: the drag events and `desktop_drop_target` come on the main thread;
// the table has its own lock all the same, held for one entry's read or
// change, and the maker is called after it is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/result.h"
#include "desktop/src/make/maker.h"
#include "platform/src/shell/shell.h"

namespace vorn_desktop::drop {

using Paths = std::vector<std::filesystem::path>;

inline constexpr std::size_t pads = 12;
inline constexpr std::size_t named = 32;
inline constexpr std::string_view not_a_pad = "That is not a drum pad.";

struct Drag {
  Paths paths;
  std::optional<std::uint8_t> voice;
};

class Drags {
 public:
  void enter(std::string_view label, Paths paths);
  Paths paths(std::string_view label) const;
  std::optional<std::uint8_t> end(std::string_view label);
  // Sets the voice under the files, making an empty drag when the label has
  // none; true when the target changed.
  bool target(std::string_view label, std::optional<std::uint8_t> voice);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Drag, std::less<>> drags_;
};

namespace route_to {
struct Queue {
  Paths paths;  // the song and library files, in order
};
struct ToMaker {};
struct DrumSound {
  std::filesystem::path path;
  std::size_t count = 0;
  std::uint8_t voice = 0;
};
struct Nothing {};
}  // namespace route_to
using DropRoute = std::variant<route_to::Queue, route_to::ToMaker, route_to::DrumSound, route_to::Nothing>;

// True for a song file or a library file (kit, chain, character, instrument),
// the files the song list opens.
using Openable = std::function<bool(const std::filesystem::path&)>;

// `main` lets the drop go to the queues and the maker.
DropRoute route(std::optional<std::uint8_t> voice, const Paths& dropped, bool main, const Openable& openable);

// The file names of the first 32 paths, as text.
std::vector<std::string> names(const Paths& paths);

struct Position {
  double x = 0;
  double y = 0;
};
std::string page_call(std::string_view phase, std::optional<Position> at, const Paths& paths, std::size_t count,
                      std::optional<std::uint8_t> voice);

// `desktop_drop_target` from the window labelled `caller`.
vorn_base::Result<void> desktop_drop_target(Drags& drags, make::Maker& maker, std::string_view caller,
                                            std::uint32_t version, std::optional<std::uint8_t> voice);

// What a drop hands on.
struct Hooks {
  Openable openable;
  // Adds the paths to the song list's two waiting queues (each keeps its kind).
  std::function<void(const Paths&)> queue;
  // Asks the session to put the file on the voice's pad; a refusal's text.
  std::function<vorn_base::Result<void>(const std::filesystem::path&, std::uint8_t voice)> pad_sample;
};

// One drag event of `window`; `main` is false for the drums panel.
void file_drag(vorn_platform::shell::Window& window, Drags& drags, make::Maker& maker,
               const vorn_platform::shell::WindowEvent& event, bool main, const Hooks& hooks);

}  // namespace vorn_desktop::drop
