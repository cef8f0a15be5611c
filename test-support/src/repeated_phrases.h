// The phrases a player repeats on one piano: one key struck every 0.25 s,
// 3-note chords in eighths at 120 bpm and a two-key trill at 16 notes a
// second. `Note` is the caller's note record, built as {key, velocity,
// onset, seconds}.
#pragma once

#include <cstddef>
#include <vector>

namespace vorn_test::phrases {

template <class Note>
struct Repeat {
  const char* name = "";
  std::vector<Note> notes;
};

template <class Note>
Repeat<Note> repeat(std::size_t which) {
  Repeat<Note> r;
  if (which == 0) {
    r.name = "one key every 0.25 s";
    for (int i = 0; i < 50; ++i) r.notes.push_back(Note{60.0, 0.8, 0.25 * i, 0.2});
  } else if (which == 1) {
    r.name = "3-note chords in eighths at 120 bpm";
    for (int i = 0; i < 40; ++i)
      for (const double k : {60.0, 64.0, 67.0}) r.notes.push_back(Note{k, 0.7, 0.25 * i, 0.22});
  } else {
    r.name = "a trill at 16 notes a second";
    for (int i = 0; i < 128; ++i) r.notes.push_back(Note{i % 2 ? 74.0 : 72.0, 0.75, i / 16.0, 1.0 / 16.0});
  }
  return r;
}

}  // namespace vorn_test::phrases
