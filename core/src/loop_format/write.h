// The two writers of the loop record and its sound and rack records: compact
// text appended to a buffer, and a value tree whose objects keep insertion
// order. Both come from one walk, so `json::dump` of the value is the text,
// byte for byte. Whole floats keep ".0", non-finite floats are null,
// "version", "tracks" and a strip's "track" are plain integers.
//
// Pure; they allocate only the text or the tree they return.
#pragma once

#include <string>
#include <string_view>

#include "base/src/json.h"
#include "core/src/loop_format/record.h"

namespace vorn_core::loop_format {

std::string_view kind_text(TrackKind kind) noexcept;

void write_text(std::string& out, const LoopData& loop);
void write_text(std::string& out, const Layer& layer);
void write_text(std::string& out, const LoopNote& note);
void write_text(std::string& out, const AudioClip& clip);
void write_text(std::string& out, const FieldSound& field);
void write_text(std::string& out, const TrackSound& sound);
void write_text(std::string& out, const TrackControls& controls);
void write_text(std::string& out, const SongSound& sound);
void write_text(std::string& out, const RackUnit& unit);
void write_text(std::string& out, const Rack& rack);
void write_text(std::string& out, const RackStrip& strip);
void write_text(std::string& out, const SongRacks& racks);
// An enclosing field that holds no loop.
void write_text(std::string& out, const LoopData* loop);

vorn_base::json::Value to_value(const LoopData& loop);
vorn_base::json::Value to_value(const Layer& layer);
vorn_base::json::Value to_value(const LoopNote& note);
vorn_base::json::Value to_value(const AudioClip& clip);
vorn_base::json::Value to_value(const FieldSound& field);
vorn_base::json::Value to_value(const TrackSound& sound);
vorn_base::json::Value to_value(const TrackControls& controls);
vorn_base::json::Value to_value(const SongSound& sound);
vorn_base::json::Value to_value(const RackUnit& unit);
vorn_base::json::Value to_value(const Rack& rack);
vorn_base::json::Value to_value(const RackStrip& strip);
vorn_base::json::Value to_value(const SongRacks& racks);

template <typename T>
std::string to_text(const T& record) {
  std::string out;
  write_text(out, record);
  return out;
}

}  // namespace vorn_core::loop_format
