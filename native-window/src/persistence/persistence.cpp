/*
 * Schedules the saves of one record on the session side and hands the file work to a writer thread
 * through queues. A change arms a deadline, `tick` turns it into a capture, and the capture passes
 * through preparation, a ticket and a commit, with at most one item out for each step.
 * `handle_common` applies the replies and moves the restore state, which decides whether saving
 * may go on. Failed sends are not lost, as later ticks try again. Closing waits until the deadline
 * and all captures are dealt with.
 */
#include "native-window/src/persistence/persistence.h"

#include "base/src/thread_name.h"

namespace vorn_native_window::persistence {

namespace json = vorn_base::json;

namespace {

constexpr const char* out_of_order = "The loop storage answered out of order.";

// Joins several lambdas into one callable, so that `std::visit` picks the one matching the reply's
// type.
template <class... F>
struct Visit : F... {
  using F::operator()...;
};

}  // namespace

void set_writer_name(bool preferences) {
  vorn_base::set_current_thread_name(preferences ? "vorn-preference-files" : "vorn-loop-files");
}

// Both queues are closed before the join, so that the thread is not left waiting on either of
// them.
Persistence::~Persistence() {
  if (work_) work_->close();
  if (replies_) replies_->close();
  if (thread_ && thread_->joinable()) thread_->join();
}

Persistence Persistence::with_session(view::lifecycle::Lifecycle lifecycle) && {
  lifecycle_ = std::move(lifecycle);
  return std::move(*this);
}

// Counts captures at all four stages: waiting, being prepared, holding a ticket and being
// committed.
std::size_t Persistence::in_flight() const noexcept {
  return captures_.size() + queued_.size() + (preparing_ ? 1 : 0) + (committing_ ? 1 : 0);
}

// A newer text replaces the older one, while `failures_` keeps the total.
void Persistence::write_failed(std::string text) {
  write_error_ = std::move(text);
  ++failures_;
}

// Changes made during loading armed no deadline; they get one now, counted from this moment.
void Persistence::become_ready(double now) {
  ready_ = true;
  if (changed_before_ready_ && schedulable()) deadline_ = now + save_delay;
}

// The newest state is kept even when nothing may be scheduled, so `unsaved` and a later save still
// see it.
void Persistence::changed_latest(Latest next, double now) {
  latest_ = std::move(next);
  changed_ = true;
  if (!schedulable()) return;
  // Every change moves the deadline: a burst saves once, after its last change.
  if (ready_) {
    deadline_ = now + save_delay;
  } else {
    // The stored record is not loaded yet, so the change is only remembered, and `become_ready`
    // arms its deadline.
    changed_before_ready_ = true;
  }
}

// Safe to call repeatedly: `sent` stops a second send, and a refused one leaves it false for the
// next tick.
void Persistence::send_commit() {
  if (!work_ || !committing_ || committing_->sent) return;
  Work item = work::Commit{committing_->pending.id, committing_->ticket};
  if (work_->try_send(item)) committing_->sent = true;
}

void Persistence::tick(double now) {
  // Closing cuts the delay short. With too many captures in flight the deadline stays set, so a
  // later tick takes it up with the state current by then.
  if (deadline_ && (now >= *deadline_ || closing()) && in_flight() < most_in_flight) {
    deadline_.reset();
    changed_before_ready_ = false;
    // After a failed load nothing is captured, which keeps the unread record from being
    // overwritten. The deadline is cleared all the same, so the record does not stay pending.
    if (!load_failed_) {
      // Identifiers do not wrap round, because replies are matched to captures by them.
      if (last_id_ == std::numeric_limits<std::uint32_t>::max()) {
        write_failed("Loop save identifiers are exhausted.");
      } else {
        ++last_id_;
        captures_.push_back(Capture{latest_.document, latest_.fingerprint, latest_.tempo, songs::now_ms(),
                                    latest_.settings, latest_.mix, last_id_});
      }
    }
  }
  if (committing_) {
    send_commit();
  } else if (!queued_.empty()) {
    // Copied out before the pop destroys the entry. Taking the front commits captures in the order
    // they were admitted.
    auto [pending, ticket] = queued_.front();
    queued_.pop_front();
    auto started = tickets_.start_write(ticket);
    if (!started) {
      write_failed(std::string("Loop save order failed: ") + vorn_core::loop_persistence::name(started.error()));
    } else {
      committing_ = Committing{pending, ticket, false};
      send_commit();
    }
  }
  // The capture leaves the list only after the send succeeded. Its fingerprint and id stay here,
  // to match the reply and to record what was saved.
  if (!preparing_ && !captures_.empty() && work_) {
    Work item = work::Prepare{captures_.front()};
    if (work_->try_send(item)) {
      const Capture& sent = captures_.front();
      preparing_ = Pending{sent.fingerprint, sent.id, !sent.removal()};
      captures_.pop_front();
    }
  }
}

void Persistence::handle_common(Reply& reply, double now) {
  std::visit(
      Visit{
          [&](reply::Loaded& loaded) {
            restore_ = restore::Done{false};
            if (loaded.set_aside) {
              // Copied first, because the next line moves the text away.
              notice_ = *loaded.set_aside;
              set_aside_ = std::move(loaded.set_aside);
            }
            if (!loaded.result) {
              load_failed_ = true;
              read_error_ = std::move(loaded.result.error());
              ++failures_;
            } else if (!changed_) {
              // With no change so far, the present state counts as saved, so a later change back
              // to it leaves nothing unsaved.
              saved_ = latest_.fingerprint;
            }
            become_ready(now);
          },
          [&](reply::Interrupted&) {
            notice_ = "An interrupted save is available. In Library, choose Version history to restore a copy.";
          },
          [&](reply::SetAside& aside) {
            // The old state is taken out and Done put in its place; the branches below restore or
            // replace it where that does not fit.
            Restore before = std::move(restore_);
            restore_ = restore::Done{false};
            if (auto* refused = std::get_if<restore::Refused>(&before)) {
              if (aside.result) {
                set_aside_ = kept_aside(std::move(refused->why));
                notice_ = set_aside_;
                ready_ = true;
                if (unsaved() && schedulable()) {
                  deadline_ = now + save_delay;
                } else if (!changed_) {
                  saved_ = latest_.fingerprint;
                }
              } else {
                // The refused record is still in its place, so `load_failed_` blocks captures that
                // would overwrite it.
                load_failed_ = true;
                read_error_ = std::move(refused->why);
                // Adds a full stop only if missing: "Bad format" becomes "Bad format. It could not
                // be kept aside: ...".
                if (!read_error_->ends_with('.')) *read_error_ += '.';
                *read_error_ += " It could not be kept aside: " + aside.result.error();
                ++failures_;
              }
              return;
            }
            auto* setting = std::get_if<restore::SettingAside>(&before);
            if (setting == nullptr) {
              restore_ = std::move(before);
              write_failed(out_of_order);
            } else if (aside.result) {
              ready_ = true;
              // The old record has been moved away, so the song in memory is due for saving.
              if (schedulable()) deadline_ = now + save_delay;
            } else {
              // The content goes back to Held, so that `retry` can ask for the set-aside again.
              restore_ = restore::Held{std::move(setting->content)};
              write_failed("Your saved song could not be set aside: " + aside.result.error());
            }
          },
          [&](reply::Prepared& prepared) {
            if (!preparing_ || preparing_->id != prepared.id) {
              write_failed(out_of_order);
              return;
            }
            const Pending pending = *preparing_;
            preparing_.reset();
            // When the user discards, the prepared bytes get no ticket and so are never committed.
            if (discarding()) return;
            // Admission is told of failed preparations too. If both fail, the preparation's own
            // text is reported.
            auto admitted = tickets_.admit_write(pending.write, prepared.result.has_value());
            if (!prepared.result) {
              write_failed(std::move(prepared.result.error()));
            } else if (!admitted) {
              write_failed(std::string("Loop save admission failed: ") +
                           vorn_core::loop_persistence::name(admitted.error()));
            } else {
              ++prepared_;
              queued_.emplace_back(pending, admitted->ticket);
            }
          },
          [&](reply::Committed& committed) {
            if (!committing_ || committing_->pending.id != committed.id || committing_->ticket != committed.ticket) {
              write_failed(out_of_order);
              return;
            }
            const Pending pending = committing_->pending;
            committing_.reset();
            if (!committed.result) {
              write_failed(std::move(committed.result.error()));
              return;
            }
            // A text inside a successful result is a warning: the record was written, so it
            // becomes a notice and not an error.
            if (*committed.result) notice_ = std::move(**committed.result);
            // Takes the committed fingerprint, not the latest. If 7 was committed while the song
            // moved on to 8, `unsaved` stays true.
            saved_ = pending.fingerprint;
            write_error_.reset();
            if (pending.write) {
              ++written_;
            } else {
              ++removed_;
            }
          },
          [&](reply::Closed&) {
            if (thread_) {
              // Joined before the fault flag is read, so the thread can no longer set it
              // afterwards.
              if (thread_->joinable()) thread_->join();
              thread_.reset();
              if (fault_ && fault_->load(std::memory_order_acquire)) write_failed("The loop storage thread failed.");
            }
            close_state_ = CloseState::closed;
            if (work_) work_->close();
            work_.reset();
          },
      },
      reply);
}

// A held song is asked to be set aside; otherwise a new save is made due at once. Does nothing
// when discarding, once closing was asked for, or while a refused record is being dealt with.
void Persistence::retry(double now) {
  if (discarding() || close_state_ != CloseState::open || std::holds_alternative<restore::Refused>(restore_)) return;
  if (auto* held = std::get_if<restore::Held>(&restore_)) {
    if (!work_) return;
    Work item = work::SetAside{};
    if (work_->try_send(item)) {
      write_error_.reset();
      // The content moves only after the request was accepted, so a refused send leaves the Held
      // state whole.
      restore_ = restore::SettingAside{std::move(held->content)};
    }
    return;
  }
  if (read_error_) return;
  write_error_.reset();
  if (!ready_ && schedulable()) changed_before_ready_ = true;
  deadline_ = now;
}

// Brings a waiting save forward. Without one it repeats a failed write, but only in the Done
// state, because `retry` on a held song would set that song aside.
void Persistence::force(double now) {
  if (deadline_) {
    deadline_ = now;
    return;
  }
  if (write_error_ && !read_error_ && std::holds_alternative<restore::Done>(restore_) && unsaved() &&
      in_flight() == 0)
    retry(now);
}

// Meant to be called again until it returns true. Work in progress and an open decision by the
// user both hold it back.
bool Persistence::close_if_ready() {
  if (loading() || std::holds_alternative<restore::SettingAside>(restore_)) return false;
  if (deadline_ || in_flight() > 0 || status().needs_decision) return false;
  if (close_state_ == CloseState::closed) return true;
  // Without a thread no Closed reply can come, so the state is set here.
  if (!thread_) {
    if (work_) work_->close();
    work_.reset();
    close_state_ = CloseState::closed;
    return true;
  }
  if (close_state_ == CloseState::asked) return false;
  if (work_) {
    Work item = work::Close{};
    // Asked for once only. The state becomes closed when `handle_common` gets the reply, so this
    // call still returns false.
    if (work_->try_send(item)) close_state_ = CloseState::asked;
  }
  return false;
}

// Compares fingerprints, so a change that was undone again does not count.
bool Persistence::unsaved() const { return changed_ && (!saved_ || *saved_ != latest_.fingerprint); }

StorageStatus Persistence::status() const {
  StorageStatus out;
  const bool held = std::holds_alternative<restore::Held>(restore_);
  const bool setting_aside = std::holds_alternative<restore::SettingAside>(restore_);
  if (read_error_) {
    out.error = read_error_;
  } else if (write_error_) {
    out.error = write_error_;
  } else if (held) {
    out.error =
        "Your saved song is waiting: VORN had music before it loaded. Clear all to load it; nothing is saved until "
        "then.";
  }
  out.pending = loading() || setting_aside || in_flight() > 0 || deadline_.has_value();
  const auto* done = std::get_if<restore::Done>(&restore_);
  // An error outranks everything else, so a record that is still saving after a failure reads as
  // not saved.
  if (out.error) {
    out.label = label::not_saved;
  } else if (loading()) {
    out.label = is_preferences_ ? label::loading_preferences : label::loading_loop;
  } else if (out.pending) {
    out.label = label::saving;
  } else if ((done != nullptr && done->restored) || written_ > 0) {
    out.label = label::saved_locally;
  } else {
    out.label = label::autosave_on;
  }
  out.notice = notice_;
  out.loading = loading();
  out.can_retry = !read_error_.has_value();
  // The user is asked only when no work is pending, since a save under way may still settle the
  // matter.
  out.needs_decision = closing() && !lifecycle_.discarded() && close_state_ == CloseState::open &&
                       unsaved() && !out.pending;
  return out;
}

StorageStatus Persistence::combined_status(std::span<const Persistence> records) {
  StorageStatus out;
  if (records.empty()) {
    out.label = label::session_only;
    return out;
  }
  bool saved_locally = false;
  std::string errors;
  for (const Persistence& record : records) {
    const StorageStatus one = record.status();
    out.loading = out.loading || one.loading;
    out.pending = out.pending || one.pending;
    out.needs_decision = out.needs_decision || one.needs_decision;
    // The first record with a notice wins; later ones are not shown.
    if (!out.notice && one.notice) out.notice = one.notice;
    if (one.error) {
      // Only records with an error count here, so a healthy record does not offer a retry for one
      // that cannot use it.
      out.can_retry = out.can_retry || one.can_retry;
      if (!errors.empty()) errors += '\n';
      // A sentence addressed to the user already says which record it means.
      if (one.error->size() >= 5 && one.error->starts_with("Your ")) {
        errors += *one.error;
      } else {
        // Each error gets its own line, such as "Preferences: disk full".
        errors += (record.is_preferences_ ? "Preferences: " : "Song: ") + *one.error;
      }
    }
    const auto* done = std::get_if<restore::Done>(&record.restore_);
    saved_locally = saved_locally || (done != nullptr && done->restored) || record.written_ > 0;
  }
  if (!errors.empty()) out.error = std::move(errors);
  if (out.error) {
    out.label = label::not_saved;
  } else if (out.loading) {
    out.label = label::loading_session;
  } else if (out.pending) {
    out.label = label::saving;
  } else if (saved_locally) {
    out.label = label::saved_locally;
  } else {
    out.label = label::autosave_on;
  }
  return out;
}

Value Persistence::report() const {
  auto text = [](const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); };
  const auto* done = std::get_if<restore::Done>(&restore_);
  Value out = Value::object();
  out["enabled"] = true;
  out["restored"] = done != nullptr && done->restored;
  out["prepared"] = prepared_;
  out["written"] = written_;
  out["removed"] = removed_;
  out["failures"] = failures_;
  out["discarded"] = discarding();
  out["held"] = std::holds_alternative<restore::Held>(restore_) ||
                std::holds_alternative<restore::SettingAside>(restore_);
  out["pending"] = status().pending;
  out["queuedTickets"] = tickets_.queued();
  // Follows the close state, so it is also true for a record that closed without having a thread.
  out["threadJoined"] = close_state_ == CloseState::closed;
  out["readError"] = text(read_error_);
  out["writeError"] = text(write_error_);
  // Not simply the opposite of `unsaved`: before anything is loaded or saved there is no saved
  // fingerprint, and both are false.
  out["savedLatest"] = saved_.has_value() && *saved_ == latest_.fingerprint;
  out["setAside"] = text(set_aside_);
  return out;
}

}  // namespace vorn_native_window::persistence
