/*
 * Turns pad sample imports and the loop's wanted samples into recordings installed in the
 * renderer, and carries out kit actions on disk and in the loop. A recording is tracked by its
 * hash in a slot that goes from Loading to Decoded to Ready, or ends as Failed, when its pads fall
 * back to the kit's sound. sync_drum_samples drives this: it takes finished imports, lets
 * follow_wanted_samples start loads and drop unwanted slots, then publishes decoded audio and
 * sends retirements. Work that finds the command queue full stays in its slot or list and is tried
 * again on a later call.
 */
#include "native-audio/src/control/drum_samples.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "base/src/thread_name.h"
#include "core/src/drum_machine/kit.h"
#include "instrument/src/builtins/shipped.h"
#include "native-audio/src/control/host.h"
#include "sound-core/src/drums.h"

namespace vorn_native_audio::control {

namespace {

namespace dm = vorn_core::drum_machine;
namespace json = vorn_base::json;
namespace ds = drum_samples;
namespace ar = vorn_audio_render;
using vorn_platform::NoAnswer;

constexpr double limit_seconds = drum_sample::length_limit_seconds;
const std::string gone = "That kit is gone.";

// Becomes the text of a Failed slot when no token can be reserved, so it reaches the listener as
// the reason the sample is missing.
std::string store_full() {
  return "The engine holds " + std::to_string(vorn_dsp::piano::resources::slot_count) +
         " recordings at once and has no room for another sample.";
}

// The drum machine's key of a sample hash: its first 16 hex digits.
std::uint64_t key_of(std::string_view hash) noexcept {
  // Each digit shifts the key left by four bits, so "1a" gives 1, then 1 * 16 + 10 = 26. Letters
  // are taken as lowercase. Sixteen digits fill the 64 bits exactly; a shorter hash gives a
  // smaller key and an empty one gives 0.
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < 16 && i < hash.size(); ++i) {
    const char c = hash[i];
    key = key << 4 | static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return key;
}

// Runs the body on a named thread nobody joins, so the body must own what it uses: callers capture
// paths, hash and rate by value and never the host. The error covers a failed thread start alone;
// the body's own result travels through its reply.
template <class Body>
std::expected<void, std::string> detached(const char* name, Body body) {
  try {
    std::thread([name, body = std::move(body)]() mutable {
      vorn_base::set_current_thread_name(name);
      body();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
  return {};
}

}  // namespace

std::string ds::trimmed_notice(std::string_view name) {
  // The cast drops a fraction of a second, so the notice speaks in whole seconds.
  const std::string limit = std::to_string(static_cast<int>(limit_seconds));
  return std::string(name) + " is longer than " + limit + " seconds, so its pad plays the first " + limit + ".";
}

// Handles each action in its own branch. Pad changes and kit loads go through drum_edit, while kit
// files are changed through drum_sample::Kits and followed by a relist. Actions that need the kit
// directory are refused while it is unset.
Result<ds::DrumSampleReceipt> Host::drum_sample_action(ds::DrumSampleAction action) {
  auto& samples = drums_.samples;
  // Read when the receipt is built, after the edit, so the receipt carries the revision the edit
  // led to.
  const auto revision = [&] { return loop_ ? loop_->revision : std::uint64_t{0}; };
  const auto done = [&](std::optional<std::string> kit, bool existing = false) -> Result<ds::DrumSampleReceipt> {
    return ds::DrumSampleReceipt{std::move(kit), revision(), existing};
  };
  // Dereferences the kit directory, so a branch may call this only after checking that it is set.
  // It must follow each change on disk, or drum_kit_list would go on showing the old names.
  const auto relist = [&] { samples.kits = drum_sample::Kits(*samples.kit_directory).list(); };
  // The flag tells whether the sound came from a drum machine in the loop. Without one, a default
  // machine's sound is saved and there is nothing in the loop to tie to the kit.
  const auto machine_sound = [&]() -> std::pair<dm::KitSound, bool> {
    if (loop_) {
      const auto state = loop_->looper.state().use();
      if (state->drums) return {state->drums->kit_sound(), true};
    }
    return {dm::DrumMachine{}.kit_sound(), false};
  };
  // The list is refreshed before the edit, so a kit already written to disk shows up even when the
  // loop refuses KeepKit. In that case the error is returned and no saved event goes out.
  const auto saved = [&](const drum_sample::UserKit& kit, bool machine) -> Result<ds::DrumSampleReceipt> {
    relist();
    if (machine) {
      VORN_TRY(kept, drum_edit(dm::DrumEdit{dm::DrumEdit::KeepKit{kit.id}}, std::nullopt));
      (void)kept;
    }
    event(json::Value{{"kind", "drum-kit-saved"}, {"id", kit.id}, {"name", kit.name}});
    return done(kit.id);
  };

  return std::visit(
      [&](auto& a) -> Result<ds::DrumSampleReceipt> {
        using A = std::decay_t<decltype(a)>;
        // The receipt confirms that the import has started, not that the pad has changed. The edit
        // follows in sync_drum_samples once the file is read, so the revision given here does not
        // include it.
        if constexpr (std::is_same_v<A, ds::action::SetPadSample>) {
          if (auto set = set_drum_pad_sample(a.voice, a.path); !set) return std::unexpected(std::move(set.error()));
          return done(std::nullopt);
        } else if constexpr (std::is_same_v<A, ds::action::ClearPadSample>) {
          if (a.voice >= ds::pad_count) return std::unexpected(std::string(drum_host::not_a_pad));
          VORN_TRY(cleared, drum_edit(dm::DrumEdit{dm::DrumEdit::SetSample{a.voice, std::nullopt}}, std::nullopt));
          (void)cleared;
          return done(std::nullopt);
        } else if constexpr (std::is_same_v<A, ds::action::LoadKit>) {
          // Stock kits are looked up first and need no kit directory. An id that is not stock must
          // pass is_user_kit_id before it is used to read the directory.
          if (vorn_instrument::kits::kit(a.id)) {
            VORN_TRY(set, drum_edit(dm::DrumEdit{dm::DrumEdit::SetKit{a.id}}, std::nullopt));
            (void)set;
            return done(std::nullopt);
          }
          if (!samples.kit_directory || !drum_sample::is_user_kit_id(a.id)) return std::unexpected(gone);
          auto kit = drum_sample::Kits(*samples.kit_directory).read(a.id);
          if (!kit) return std::unexpected(gone);
          // The edit carries both the sound read from disk and the id, so the loop gets the kit's
          // content and not just a reference to it.
          VORN_TRY(loaded, drum_edit(dm::DrumEdit{dm::DrumEdit::LoadKit{std::move(kit->sound), a.id}}, std::nullopt));
          (void)loaded;
          return done(std::nullopt);
        } else if constexpr (std::is_same_v<A, ds::action::SaveKit>) {
          if (!samples.kit_directory) return std::unexpected(std::string("Kits can't be saved here."));
          auto [sound, machine] = machine_sound();
          VORN_TRY(kit, drum_sample::Kits(*samples.kit_directory).save(a.name, sound));
          return saved(kit, machine);
        } else if constexpr (std::is_same_v<A, ds::action::UpdateKit>) {
          if (!samples.kit_directory) return std::unexpected(std::string("Kits can't be saved here."));
          auto [sound, machine] = machine_sound();
          VORN_TRY(kit, drum_sample::Kits(*samples.kit_directory).update(a.id, sound));
          return saved(kit, machine);
        } else if constexpr (std::is_same_v<A, ds::action::AdoptKit>) {
          // Adopting adds a kit to the directory without touching the loop's drum machine. If the
          // kit was there already, its id comes back with existing set and no saved event is sent.
          if (!samples.kit_directory) return std::unexpected(std::string("Kits can't be added here."));
          VORN_TRY(adopted, drum_sample::Kits(*samples.kit_directory).adopt(a.name, a.sound));
          relist();
          if (!adopted.existing) {
            event(json::Value{{"kind", "drum-kit-saved"}, {"id", adopted.kit.id}, {"name", adopted.kit.name}});
          }
          return done(adopted.kit.id, adopted.existing);
        } else if constexpr (std::is_same_v<A, ds::action::RenameKit>) {
          if (!samples.kit_directory) return std::unexpected(gone);
          VORN_TRY(kit, drum_sample::Kits(*samples.kit_directory).rename(a.id, a.name));
          relist();
          return done(kit.id);
        } else {
          static_assert(std::is_same_v<A, ds::action::DeleteKit>);
          // Deleting removes the stored kit and makes no drum edit.
          if (!samples.kit_directory) return std::unexpected(gone);
          if (auto removed = drum_sample::Kits(*samples.kit_directory).remove(a.id); !removed) {
            return std::unexpected(std::move(removed.error()));
          }
          relist();
          return done(std::nullopt);
        }
      },
      action);
}

// Checks the pad and the store, then leaves the reading to a thread and returns at once. The
// result is picked up by sync_drum_samples, so errors in the file itself surface there as events
// and notices.
Result<> Host::set_drum_pad_sample(std::uint8_t voice, const std::filesystem::path& path) {
  if (voice >= ds::pad_count) return std::unexpected(std::string(drum_host::not_a_pad));
  if (!drums_.samples.store) return std::unexpected(std::string("Samples can't be stored here."));
  auto [answer, result] = vorn_platform::reply<ds::ImportResult>();
  // Path, store and rate are copied into the closure, as the thread may still run after this call
  // or the host has ended.
  auto started = detached("vorn-drum-import", [answer = std::move(answer), path, store = *drums_.samples.store,
                                               rate = sample_rate_]() mutable {
    answer.offer(drum_sample::import(path, store, rate));
  });
  // Returning here, before the list is touched, leaves an earlier import for the same pad in
  // flight when the new thread could not start.
  if (!started) return std::unexpected("The sample could not be read (" + started.error() + ").");
  // A newer import for the voice supersedes the older one, whose answer is
  // dropped unread.
  std::erase_if(drums_.samples.imports, [&](const ds::Import& i) { return i.voice == voice; });
  drums_.samples.imports.push_back(ds::Import{std::move(result), voice});
  drums_.samples.notice.reset();
  return {};
}

// The periodic step of drum samples; it does nothing once the host has stopped. The order matters:
// imports come first so their edits are in the loop's state before follow_wanted_samples reads it,
// otherwise a fresh import's slot would look unwanted and be dropped.
Result<> Host::sync_drum_samples() {
  if (stopped()) return {};
  auto& samples = drums_.samples;

  // Finished imports, in the order they were asked for.
  std::vector<std::pair<std::uint8_t, ds::ImportResult>> finished;
  for (auto it = samples.imports.begin(); it != samples.imports.end();) {
    // A timeout means the thread is still at work, so the import stays listed. Other outcomes end
    // it: an answer is moved out, and a closed reply becomes the vanished error.
    auto taken = it->result.try_take();
    if (!taken && taken.error() == NoAnswer::timed_out) {
      ++it;
      continue;
    }
    finished.emplace_back(it->voice, taken ? std::move(*taken) : ds::ImportResult(std::unexpected(ds::vanished)));
    it = samples.imports.erase(it);
  }
  // Handled after the polling loop, so the list of imports is no longer being walked while events
  // and edits run.
  for (auto& [voice, result] : finished) {
    if (!result) {
      event(json::Value{{"kind", "drum-sample-refused"}, {"voice", voice}, {"error", result.error()}});
      samples.notice = result.error();
      continue;
    }
    auto pad = dm::PadSample::make(result->hash, result->name);
    if (!pad) continue;
    // A Ready slot is kept, because the same hash is already installed under its token. A Loading,
    // Decoded or Failed slot is replaced by the audio just imported, which also lets an import
    // mend a sample that could not be loaded.
    auto slot = samples.slots.find(result->hash);
    if (slot == samples.slots.end()) {
      samples.slots.emplace(result->hash, ds::slot::Decoded{std::move(result->sample)});
    } else if (!std::holds_alternative<ds::slot::Ready>(slot->second)) {
      slot->second = ds::slot::Decoded{std::move(result->sample)};
    }
    // Forgetting the old report lets a later failure of this hash be announced again.
    samples.reported.erase(result->hash);
    samples.notice = result->trimmed ? std::optional(ds::trimmed_notice(pad->name)) : std::nullopt;
    // Tried before the edit so the recording is on its way to the renderer, if the queue has room,
    // when a pad begins to refer to it.
    publish_drum_samples();
    // Copied because the edit below moves the pad sample away while the event still needs its hash
    // and name.
    const dm::PadSample placed = *pad;
    auto edited = drum_edit(dm::DrumEdit{dm::DrumEdit::SetSample{voice, std::move(*pad)}}, std::nullopt);
    // After a refused edit the slot remains for now; follow_wanted_samples below drops it, and
    // retires its token if it has one, unless another pad uses the hash.
    if (!edited) {
      drums_.samples.notice = std::move(edited.error());
    } else {
      event(json::Value{{"kind", "drum-sample-set"},
                        {"voice", voice},
                        {"hash", placed.hash},
                        {"name", placed.name},
                        {"trimmed", result->trimmed},
                        {"stored", !result->existed}});
    }
  }

  // The samples the loop's drum machine wants, loaded where they are not.
  if (loop_) {
    // The state must stay in scope during the call, since the pointer passed on points into it.
    const auto state = loop_->looper.state().use();
    follow_wanted_samples(state->drums ? &state->drums->samples : nullptr);
  } else {
    follow_wanted_samples(nullptr);
  }

  publish_drum_samples();
  flush_drum_retirements();
  return {};
}

// Brings the slots in line with the wanted samples: starts loads for hashes without a slot, polls
// running loads, reports failures once, then drops the rest. Null means nothing is wanted, so
// every slot goes.
void Host::follow_wanted_samples(const std::vector<vorn_core::drum_machine::PadSample>* wanted) {
  auto& samples = drums_.samples;
  std::vector<std::string> announce;
  {
    const auto is_wanted = [&](std::string_view hash) {
      return wanted && std::any_of(wanted->begin(), wanted->end(), [&](const dm::PadSample& s) { return s.hash == hash; });
    };
    if (wanted) {
      for (const dm::PadSample& sample : *wanted) {
        // One slot per hash, so pads sharing a recording share one load. A Failed slot counts too,
        // which keeps a missing file from being read again on each tick while it is still wanted.
        if (samples.slots.contains(sample.hash)) continue;
        if (!samples.store) {
          samples.slots.emplace(sample.hash, ds::slot::Failed{"Samples have no folder here."});
          continue;
        }
        auto [answer, result] = vorn_platform::reply<ds::LoadResult>();
        auto started = detached("vorn-drum-sample", [answer = std::move(answer), store = *samples.store,
                                                     hash = sample.hash, rate = sample_rate_]() mutable {
          answer.offer(drum_sample::load(store, hash, rate));
        });
        if (started) {
          samples.slots.emplace(sample.hash, ds::slot::Loading{std::move(result)});
        } else {
          samples.slots.emplace(sample.hash, ds::slot::Failed{std::move(started.error())});
        }
      }
    }
    for (auto& [hash, slot] : samples.slots) {
      if (auto* loading = std::get_if<ds::slot::Loading>(&slot)) {
        auto taken = loading->result.try_take();
        // Two layers are checked: the outer one says whether the thread answered, the inner one
        // whether the load worked. With no answer yet, the slot stays Loading.
        if (taken && *taken) {
          slot = ds::slot::Decoded{std::move(**taken)};
        } else if (taken) {
          slot = ds::slot::Failed{std::move(taken->error())};
        } else if (taken.error() == NoAnswer::closed) {
          slot = ds::slot::Failed{ds::vanished};
        }
      }
      if (std::holds_alternative<ds::slot::Failed>(slot) && is_wanted(hash) && !samples.reported.contains(hash)) {
        samples.reported.insert(hash);
        announce.push_back(hash);
      }
    }
    // Dropping a Loading slot discards its receiver, so a late answer goes unread. A Ready slot
    // leaves its token in the retiring list, as the renderer still holds that recording.
    for (auto it = samples.slots.begin(); it != samples.slots.end();) {
      if (is_wanted(it->first)) {
        ++it;
        continue;
      }
      if (const auto* ready = std::get_if<ds::slot::Ready>(&it->second)) samples.retiring.push_back(ready->token);
      if (const auto reported = samples.reported.find(it->first); reported != samples.reported.end()) {
        samples.reported.erase(reported);
      }
      it = samples.slots.erase(it);
    }
    // The lookups below cannot miss: a hash is announced only if it is wanted and Failed, and the
    // loop above keeps wanted slots.
    for (const std::string& hash : announce) {
      std::string name;
      if (wanted) {
        for (const dm::PadSample& s : *wanted) {
          if (s.hash == hash) name = s.name;
        }
      }
      const auto& failed = std::get<ds::slot::Failed>(samples.slots.at(hash));
      event(json::Value{{"kind", "drum-sample-missing"}, {"hash", hash}, {"name", name}, {"error", failed.text}});
      samples.notice = name + " can't be found, so its pad plays the kit's sound.";
    }
  }

}

// A token leaves the list only after its command is accepted. When one is refused the loop stops,
// and the remaining tokens wait for the next call.
void Host::flush_drum_retirements() {
  auto& samples = drums_.samples;
  while (!samples.retiring.empty()) {
    const ds::SampleToken token = samples.retiring.back();
    if (!port_.commands().retire_piano_sample(token)) break;
    ++commands_sent_;
    sent(acks::Sample{ar::SampleOperation::Retire, token});
    samples.retiring.pop_back();
  }
}

// Moves Decoded slots to Ready as far as the command queue allows. A slot it cannot reach stays
// Decoded with its audio, ready for the next call.
void Host::publish_drum_samples() {
  for (auto& [hash, slot] : drums_.samples.slots) {
    auto* decoded = std::get_if<ds::slot::Decoded>(&slot);
    if (decoded == nullptr) continue;
    port_.collect_retired_plans();
    if (port_.commands().available() < 2) return;
    const auto token = port_.commands().reserve_piano_sample();
    if (!token) {
      // With no token to be had the slot fails and its audio is let go. The loop goes on, and
      // follow_wanted_samples announces the failure on a later pass if the sample is wanted.
      slot = ds::slot::Failed{store_full()};
      continue;
    }
    auto published = port_.commands().publish_piano_sample(ar::PianoSample{std::move(decoded->pcm), *token, {}});
    // The reservation is given back and the audio is taken out of the refused command, so the slot
    // is again a complete Decoded one.
    if (!published) {
      (void)port_.commands().release_piano_reservation(*token);
      decoded->pcm = std::move(published.error().sample.pcm);
      return;
    }
    ++commands_sent_;
    sent(acks::Sample{ar::SampleOperation::Install, *token});
    drums_.samples.published.push_back(*token);
    slot = ds::slot::Ready{*token};
  }
}

void Host::set_drum_sample_store(std::optional<std::filesystem::path> store) { drums_.samples.store = std::move(store); }

void Host::set_drum_kit_directory(std::filesystem::path folder) {
  // Listed before the assignment below moves the folder away.
  drums_.samples.kits = drum_sample::Kits(folder).list();
  drums_.samples.kit_directory = std::move(folder);
}

// A pad left untouched here is a Synth, the variant's first alternative. That covers a missing
// loop or drum machine, a pad without a sample and an index beyond the sample list.
std::array<ds::PadSource, ds::pad_count> Host::drum_sample_snapshot() const {
  std::array<ds::PadSource, ds::pad_count> pads{};
  if (!loop_) return pads;
  const auto state = loop_->looper.state().use();
  if (!state->drums) return pads;
  const dm::DrumMachine& machine = *state->drums;
  for (std::size_t v = 0; v < ds::pad_count && v < machine.voices.size(); ++v) {
    const auto index = machine.voices[v].sample;
    if (!index || *index >= machine.samples.size()) continue;
    const dm::PadSample& sample = machine.samples[*index];
    const auto slot = drums_.samples.slots.find(sample.hash);
    // Starts out as loading, which holds for a sample that has no slot yet. Ready clears both
    // flags, and Failed sets missing alone.
    ds::PadSource::Sample shown{sample.name, false, true};
    if (slot != drums_.samples.slots.end()) {
      shown.missing = std::holds_alternative<ds::slot::Failed>(slot->second);
      shown.loading = std::holds_alternative<ds::slot::Loading>(slot->second) ||
                      std::holds_alternative<ds::slot::Decoded>(slot->second);
    }
    pads[v].source = std::move(shown);
  }
  return pads;
}

std::vector<ds::KitEntry> Host::drum_kit_list() const {
  std::vector<ds::KitEntry> out;
  for (const auto& kit : vorn_sound_core::drums::kits()) out.push_back({kit.id, kit.name, false});
  for (const auto& kit : drums_.samples.kits) out.push_back({kit.id, kit.name, true});
  return out;
}

ds::DrumSampleSnapshot Host::drum_sample_state() const {
  ds::DrumSampleSnapshot snapshot;
  snapshot.pads = drum_sample_snapshot();
  for (const auto& import : drums_.samples.imports) snapshot.importing.push_back(import.voice);
  snapshot.notice = drums_.samples.notice;
  snapshot.kits = drum_kit_list();
  return snapshot;
}

// The two optionals give three answers: a token when the sample is ready, an empty inner value
// when it failed and the kit's sound should play, and an empty outer value when it is unknown or
// still on its way.
std::optional<std::optional<ds::SampleToken>> Host::drum_pad_sample(std::uint64_t key) const {
  for (const auto& [hash, slot] : drums_.samples.slots) {
    if (key_of(hash) != key) continue;
    if (const auto* ready = std::get_if<ds::slot::Ready>(&slot)) return std::optional(ready->token);
    if (std::holds_alternative<ds::slot::Failed>(slot)) return std::optional<ds::SampleToken>{};
    return std::nullopt;
  }
  return std::nullopt;
}

// Matches a returned token against those installed from here. False means the token is not a drum
// sample's, and a token is claimed once because it is removed when found.
bool Host::drum_sample_returned(ds::SampleToken token) {
  auto& published = drums_.samples.published;
  const auto found = std::find(published.begin(), published.end(), token);
  if (found == published.end()) return false;
  published.erase(found);
  return true;
}

// Gives up all slots but keeps the tokens of Ready ones, so their recordings can still be retired.
// Tokens the queue has no room for stay in the retiring list.
void Host::close_drum_samples() {
  for (auto& [hash, slot] : drums_.samples.slots) {
    if (const auto* ready = std::get_if<ds::slot::Ready>(&slot)) drums_.samples.retiring.push_back(ready->token);
  }
  drums_.samples.slots.clear();
  flush_drum_retirements();
}

// Clears the records without sending a command, unlike close_drum_samples, so tokens already
// installed are no longer recognised by drum_sample_returned.
void Host::forget_drum_samples() {
  drums_.samples.slots.clear();
  drums_.samples.retiring.clear();
  drums_.samples.published.clear();
}

}  // namespace vorn_native_audio::control
