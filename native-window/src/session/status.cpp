#include "native-window/src/session/status.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

#include "native-audio/src/control/visuals.h"

namespace vorn_native_window::session {

namespace visual = view::visual;

vorn_base::json::Value VisualReceipts::value() const {
  vorn_base::json::Value out = vorn_base::json::Value::object();
  out["resets"] = resets;
  out["dropped"] = dropped;
  out["received"] = received;
  out["voiceOn"] = voice_on;
  out["voiceOff"] = voice_off;
  out["lightOn"] = light_on;
  out["lightOff"] = light_off;
  out["moves"] = moves;
  out["lastSequence"] = last_sequence;
  out["lastAudioFrame"] = last_audio_frame ? vorn_base::json::Value(*last_audio_frame) : vorn_base::json::Value();
  out["lastControlSeconds"] =
      last_control_seconds ? vorn_base::json::Value(*last_control_seconds) : vorn_base::json::Value();
  out["producerClosed"] = producer_closed;
  out["fault"] = fault ? vorn_base::json::Value(*fault) : vorn_base::json::Value();
  return out;
}

namespace {

bool in_order(const VisualReceipts& r, const view::VisualEvent& e) {
  if (r.last_sequence == std::numeric_limits<std::uint64_t>::max()) return false;
  if (e.sequence != r.last_sequence + 1) return false;
  if (e.sample_rate < lowest_visual_rate || e.sample_rate > highest_visual_rate) return false;
  if (!std::isfinite(e.time)) return false;
  if (r.last_audio_frame && e.frame < *r.last_audio_frame) return false;
  if (r.last_control_seconds && e.time < *r.last_control_seconds) return false;
  return true;
}

void count(VisualReceipts& r, const view::VisualEventKind& kind) {
  std::visit(
      [&r](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, visual::Reset>) {
          ++r.resets;
          r.dropped = k.dropped;
        } else if constexpr (std::is_same_v<K, visual::VoiceOn>) {
          ++r.voice_on;
        } else if constexpr (std::is_same_v<K, visual::VoiceOff>) {
          ++r.voice_off;
        } else if constexpr (std::is_same_v<K, visual::LightOn>) {
          ++r.light_on;
        } else if constexpr (std::is_same_v<K, visual::LightOff>) {
          ++r.light_off;
        } else if constexpr (std::is_same_v<K, visual::Move>) {
          ++r.moves;
        }
      },
      kind);
}

// The host's event read as the page's straight into the batch's storage:
// emplaced through this conversion, `own` writes the element itself, where an
// event it returned would be copied once more, its fields read back wide
// just after `own` stored them narrow, which nearly doubles a full drain.
struct Owned {
  vorn_native_audio::control::VisualEvent& event;
  operator view::VisualEvent() const { return view::own(std::move(event)); }
};

}  // namespace

VisualInbox::VisualInbox(vorn_native_audio::control::visuals::Receiver receiver)
    : receiver_(std::make_unique<vorn_native_audio::control::visuals::Receiver>(std::move(receiver))) {}

VisualInbox::~VisualInbox() = default;

VisualBatch VisualInbox::take(view::lifecycle::Lifecycle& lifecycle) {
  VisualBatch batch;
  bool faulted = false;
  {
    std::lock_guard lock(mutex_);
    // Kept in a local while the events move, so that the vector's writes
    // never make the compiler reload them.
    VisualReceipts r = receipts_;
    if (!r.fault) {
      batch.events.reserve(std::max<std::size_t>(64, last_batch_));
      for (std::size_t i = 0; i < visual_capacity; ++i) {
        auto event = receiver_->try_recv();
        if (!event) {
          // Only an empty channel can tell that its sender left for good.
          if (!receiver_->closed()) break;
          event = receiver_->try_recv();
          if (!event) {
            r.producer_closed = true;
            break;
          }
        }
        // Checked where it lands: reading it back from the stack copy it
        // came in would stall on every field.
        const auto& e = batch.events.emplace_back(Owned{*event});
        if (!in_order(r, e)) {
          r.fault = "Invalid native visual event ordering at sequence " + std::to_string(e.sequence) + ".";
          batch.events.pop_back();
          break;
        }
        r.last_sequence = e.sequence;
        r.received = e.sequence;
        r.last_audio_frame = e.frame;
        r.last_control_seconds = e.time;
        count(r, e.kind);
      }
      receipts_ = r;
    }
    last_batch_ = batch.events.size();
    batch.receipts = receipts_;
    faulted = receipts_.fault.has_value();
  }
  if (faulted) lifecycle.fail();
  return batch;
}

VisualReceipts VisualInbox::receipts() const {
  std::lock_guard lock(mutex_);
  return receipts_;
}

Status StatusCell::snapshot(const view::lifecycle::Lifecycle& lifecycle) const {
  Status copy;
  {
    std::lock_guard lock(mutex_);
    copy = status_;
  }
  copy.done = view::lifecycle::ended(lifecycle.phase());
  return copy;
}

void StatusCell::replace(Status status) {
  Status old;
  {
    std::lock_guard lock(mutex_);
    std::swap(old, status_);
    status_ = std::move(status);
  }
  // The old record is freed outside the lock.
}

}  // namespace vorn_native_window::session
