#include "native-audio/src/control/custom_host.h"

#include <string>
#include <vector>

namespace vorn_native_audio::control::custom_host {

Instruments Instruments::create() { return Instruments(std::make_shared<Shared>()); }

bool Instruments::has(std::string_view id) const {
  return read([&](const vorn_instrument::set::InstrumentSet& set) { return set.custom(id) != nullptr; });
}

Instruments Instruments::detached_with(const std::function<bool(const vorn_instrument::set::Custom&)>& keep) const {
  auto copy = std::make_shared<Shared>();
  {
    std::lock_guard lock(shared_->mutex);
    copy->set = shared_->set;
  }
  std::vector<std::string> dropped;
  for (const auto& custom : copy->set.customs())
    if (!keep(custom)) dropped.push_back(custom.id);
  for (const auto& id : dropped) (void)copy->set.remove(id);
  return Instruments(std::move(copy));
}

}  // namespace vorn_native_audio::control::custom_host
