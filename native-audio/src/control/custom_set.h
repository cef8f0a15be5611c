// The custom instrument set behind an `Instruments` handle: what a unit
// needs to ask the set a question or hold it for a change.
#pragma once

#include <mutex>
#include <utility>

#include "instrument/src/set/set.h"
#include "native-audio/src/control/custom_host.h"

namespace vorn_native_audio::control::custom_host {

struct Instruments::Shared {
  std::mutex mutex;
  vorn_instrument::set::InstrumentSet set;
};

template <class Question>
auto Instruments::read(Question&& question) const {
  std::lock_guard lock(shared_->mutex);
  return std::forward<Question>(question)(std::as_const(shared_->set));
}

}  // namespace vorn_native_audio::control::custom_host
