// The scripted host the looper tests drive: it answers every request from a
// table (the clock, tempo and meter it is given, a fresh timer id, Done
// otherwise), lets a test replace or fail the answer of one request kind,
// and logs every effect in order so a test can read or replay them (a drum
// hits request's view is logged over a copy of its hits the host keeps).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/loop_format/record.h"
#include "core/src/loop_format/sanitize.h"
#include "core/src/loop_format/write.h"
#include "core/src/looper/looper.h"

namespace looper_test {

namespace lp = vorn_core::looper;
namespace lf = vorn_core::loop_format;

template <class K>
std::size_t effect_index() {
  return lp::Effect::Kind(K{}).index();
}

struct Host {
  double now = 100.0;
  double tempo = 120.0;
  double meter = 4.0;
  double count_in = 0.0;
  std::uint32_t next_timer = 1;
  std::array<std::optional<lp::Answer>, 17> table{};  // replaces the answer of one kind
  std::array<int, 17> fail_times{};  // fails the next n requests of one kind
  std::vector<lp::Effect> log;
  // The hits the logged drum requests view; shared, so a copied host's log
  // views them too.
  std::shared_ptr<std::deque<std::vector<lp::Effect::DrumHit>>> kept_hits =
      std::make_shared<std::deque<std::vector<lp::Effect::DrumHit>>>();
  std::vector<double> log_times;  // the host clock when each effect came
  std::vector<lp::Publication> published;
  std::uint32_t failures = 0;
  std::uint32_t hits_before = 0;  // a failed drum hits request: the hits played before the failing one

  template <class K>
  void answer_with(lp::Answer a) {
    table[effect_index<K>()] = std::move(a);
  }
  template <class K>
  void fail() {
    table[effect_index<K>()] = std::unexpected(lp::HostError::host(1));
  }

  template <class K>
  void fail_next(int n = 1) {
    fail_times[effect_index<K>()] = n;
  }

  lp::Answer answer(const lp::Effect& e) {
    if (fail_times[e.kind.index()] > 0) {
      --fail_times[e.kind.index()];
      const bool drums = std::holds_alternative<lp::Effect::DrumHits>(e.kind);
      return std::unexpected(lp::HostError::host(++failures, drums ? hits_before : 0));
    }
    if (const auto& a = table[e.kind.index()]) {
      if (!*a && a->error().kind != lp::HostError::Kind::Thrown) return *a;
      if (!*a) return std::unexpected(lp::HostError::host(++failures));
      return *a;
    }
    using E = lp::Effect;
    using R = lp::Reply;
    return std::visit(
        [&](const auto& k) -> lp::Answer {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, E::Now>) return R::Number{now};
          if constexpr (std::is_same_v<K, E::Tempo>) return R::Number{tempo};
          if constexpr (std::is_same_v<K, E::Meter>) return R::Number{meter};
          if constexpr (std::is_same_v<K, E::CountIn>) return R::Number{count_in};
          if constexpr (std::is_same_v<K, E::StartTimer>) return R::Timer{next_timer++};
          if constexpr (std::is_same_v<K, E::MoveTracks>) return R::Number{1};
          if constexpr (std::is_same_v<K, E::RecordAudio>) return R::Number{0};
          if constexpr (std::is_same_v<K, E::Publish>) published.push_back(k.publication);
          return R::Done{};
        },
        e.kind);
  }

  lp::Result<lp::Response> run(lp::Operation op) {
    lp::Outcome o = op.advance(std::nullopt);
    for (;;) {
      if (const lp::Effect* e = o.effect()) {
        log.push_back(*e);
        if (auto* d = std::get_if<lp::Effect::DrumHits>(&log.back().kind))
          d->hits = kept_hits->emplace_back(d->hits.begin(), d->hits.end());
        log_times.push_back(now);
        o = op.advance(answer(*e));
        continue;
      }
      if (auto* f = std::get_if<lp::Outcome::Finished>(&o.kind)) return std::move(f->response);
      if (auto* f = std::get_if<lp::Outcome::Failed>(&o.kind)) return std::unexpected(f->error);
      return std::unexpected(lp::HostError::invalid_reply());  // waits for an answer that will not come
    }
  }
  lp::Result<lp::Response> run(const lp::Looper& looper, lp::Command c, std::optional<double> at = std::nullopt) {
    return run(looper.begin_at(std::move(c), at));
  }

  template <class K>
  std::vector<K> logged() const {
    std::vector<K> out;
    for (const lp::Effect& e : log)
      if (const K* k = std::get_if<K>(&e.kind)) out.push_back(*k);
    return out;
  }
  // Every drum hit asked for, over all requests, in order.
  std::vector<lp::Effect::DrumHit> drum_hits() const {
    std::vector<lp::Effect::DrumHit> out;
    for (const lp::Effect::DrumHits& d : logged<lp::Effect::DrumHits>()) out.insert(out.end(), d.hits.begin(), d.hits.end());
    return out;
  }
  std::vector<std::size_t> kinds() const {
    std::vector<std::size_t> out;
    for (const lp::Effect& e : log) out.push_back(e.kind.index());
    return out;
  }
};

inline lf::LoopNote note(double id, double beat, double duration = 1, double midi = 60, double velocity = 0.5) {
  return lf::LoopNote{id, beat, duration, midi, velocity, std::nullopt};
}

// A loop of the given length with one layer on track 0 holding `notes`.
inline lf::LoopData loop_of(double length, std::vector<lf::LoopNote> notes, std::size_t tracks = 6) {
  lf::LoopData l;
  l.version = 2;
  l.length = length;
  lf::Layer layer;
  layer.notes = std::move(notes);
  l.layers.push_back(std::move(layer));
  l.muted.assign(tracks, false);
  l.soloed.assign(tracks, false);
  l.quantize.assign(tracks, 0.0);
  l.instruments.assign(tracks, std::nullopt);
  l.kinds.assign(tracks, lf::TrackKind::Midi);
  return l;
}

inline lp::Looper make_looper(lp::Settings settings = {}) { return lp::Looper::create(settings); }

// The notes and drum hits the host was asked to play, as a standard MIDI
// file counted from host time `from`, half a microsecond a tick (32766 ticks
// a quarter of 16383 us): keys on channel 1 with the looper's note ends, drum
// pads on channel 10, each ended 10 ms after it struck; a cancel takes back
// what was planned after its time.
inline std::string midi_file(const Host& host, double from) {
  struct Note {
    std::int64_t tick;
    bool on;
    std::uint8_t channel;
    std::uint8_t key;
  };
  std::vector<Note> notes;
  const auto at = [&](double when) { return static_cast<std::int64_t>(std::llround((when - from) * 2e6)); };
  for (std::size_t i = 0; i < host.log.size(); ++i) {
    const double logged = host.log_times[i];
    if (const auto* n = std::get_if<lp::Effect::NoteOn>(&host.log[i].kind)) {
      notes.push_back({at(n->when.value_or(logged)), true, 0, static_cast<std::uint8_t>(n->midi)});
    } else if (const auto* f = std::get_if<lp::Effect::NoteOff>(&host.log[i].kind)) {
      notes.push_back({at(f->when.value_or(logged)), false, 0, static_cast<std::uint8_t>(f->midi)});
    } else if (const auto* d = std::get_if<lp::Effect::DrumHits>(&host.log[i].kind)) {
      for (const lp::Effect::DrumHit& h : d->hits) notes.push_back({at(h.when), true, 9, h.pad});
    } else if (const auto* c = std::get_if<lp::Effect::Cancel>(&host.log[i].kind)) {
      // What was planned after the cancel's time never sounds.
      const std::int64_t cut = at(c->from);
      std::erase_if(notes, [&](const Note& n) { return n.tick > cut; });
    }
  }
  for (std::size_t i = 0, n = notes.size(); i < n; ++i)
    if (notes[i].channel == 9) notes.push_back({notes[i].tick + 20000, false, 9, notes[i].key});
  std::stable_sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) { return a.tick < b.tick; });
  const auto put_u32 = [](std::string& out, std::uint32_t v) {
    for (int sh = 24; sh >= 0; sh -= 8) out.push_back(static_cast<char>((v >> sh) & 0xFF));
  };
  const auto put_var = [](std::string& out, std::uint32_t v) {
    char bytes[5];
    int n = 0;
    bytes[n++] = static_cast<char>(v & 0x7F);
    while (v >>= 7) bytes[n++] = static_cast<char>(0x80 | (v & 0x7F));
    while (n) out.push_back(bytes[--n]);
  };
  std::string track;
  put_var(track, 0);
  track += std::string("\xFF\x51\x03\x00\x3F\xFF", 6);  // 16383 us a quarter
  std::int64_t last = 0;
  for (const Note& n : notes) {
    const std::int64_t tick = std::max<std::int64_t>(n.tick, 0);
    put_var(track, static_cast<std::uint32_t>(tick - last));
    last = tick;
    track.push_back(static_cast<char>((n.on ? 0x90 : 0x80) | n.channel));
    track.push_back(static_cast<char>(n.key));
    track.push_back(static_cast<char>(n.on ? 100 : 0));
  }
  put_var(track, 0);
  track += std::string("\xFF\x2F\x00", 3);
  std::string file = "MThd";
  put_u32(file, 6);
  file += std::string("\x00\x00\x00\x01\x7F\xFE", 6);  // format 0, one track, 32766 a quarter
  file += "MTrk";
  put_u32(file, static_cast<std::uint32_t>(track.size()));
  return file + track;
}

// Empty when the looper's snapshot, written by the value writer, reads back
// through the loader with the same notes; else what went wrong.
inline std::string snapshot_fault(const lp::Looper& looper) {
  std::optional<lp::Document> doc;
  std::size_t tracks = 0;
  {
    auto s = looper.state().use();
    doc = s->snapshot();
    tracks = s->track_count;
  }
  if (!doc) return {};
  const lf::LoopData loop = doc->to_loop();
  const std::optional<lf::LoopData> back = lf::sanitize_audio(lf::to_value(loop), tracks);
  if (!back) return "the loader refused the snapshot";
  if (back->layers.size() != loop.layers.size()) return "the layers changed";
  for (std::size_t i = 0; i < loop.layers.size(); ++i) {
    const auto& a = loop.layers[i].notes;
    const auto& b = back->layers[i].notes;
    if (a.size() != b.size()) return "the notes of layer " + std::to_string(i) + " changed";
    for (std::size_t k = 0; k < a.size(); ++k)
      if (a[k].beat != b[k].beat || a[k].duration != b[k].duration || a[k].midi != b[k].midi ||
          a[k].velocity != b[k].velocity)
        return "note " + std::to_string(k) + " of layer " + std::to_string(i) + " changed";
  }
  return {};
}

// A looper with the loop loaded, the log cleared.
inline lp::Looper loaded(Host& host, const lf::LoopData& loop, lp::Settings settings = {}) {
  lp::Looper looper = make_looper(settings);
  auto r = host.run(looper, lp::Command::Load{lp::Document(loop), {}});
  if (!r || !std::get<lp::Response::Flag>(r->kind).value) throw std::runtime_error("the test loop did not load");
  host.log.clear();
  host.log_times.clear();
  host.published.clear();
  return looper;
}

// Runs one timer firing `dt` seconds after the last.
inline lp::Result<lp::Response> tick(Host& host, const lp::Looper& looper, double dt = 0.025) {
  host.now += dt;
  return host.run(looper, lp::Command::Tick{});
}

// Ticks until the playhead reaches `beat` exactly (a tick moves 0.05 beats
// at 120 bpm); false when a tick failed.
inline bool run_to(Host& host, const lp::Looper& looper, double beat) {
  for (;;) {
    const double p = looper.state().use()->position;
    if (p >= beat - 1e-12) return true;
    if (!tick(host, looper, std::min(0.025, (beat - p) * 0.5))) return false;
  }
}

inline vorn_core::drum_machine::Step step_at(std::uint8_t at) {
  vorn_core::drum_machine::Step s;
  s.at = at;
  return s;
}

// A shell command's exit status and what it printed.
inline std::pair<int, std::string> run_command(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, "the command did not start"};
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  return {::pclose(pipe), output};
}

}  // namespace looper_test
