// The voice cells of a session: a counted reference to one live voice, and
// the borrows of its voice, checked without atomics (a broken borrow aborts).
// Control thread only.
#pragma once

#include <cstdint>
#include <utility>

#include "audio-control/src/voice.h"
#include "base/src/invariant.h"

namespace vorn_audio_control::session {

namespace detail {

struct CellNode {
  Voice voice;
  std::uint32_t refs = 0;
  std::int32_t borrow = 0;  // readers, or -1 for the one writer
};

// A counted reference to one voice cell. Inline: the sorted voice list
// moves many of them when an entry leaves.
class Cell {
 public:
  Cell() = default;
  static Cell make();
  Cell(const Cell& other) noexcept : node_(other.node_) {
    if (node_ != nullptr) ++node_->refs;
  }
  Cell(Cell&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  Cell& operator=(const Cell& other) noexcept {
    if (other.node_ != nullptr) ++other.node_->refs;
    release(std::exchange(node_, other.node_));
    return *this;
  }
  Cell& operator=(Cell&& other) noexcept {
    if (this != &other) release(std::exchange(node_, std::exchange(other.node_, nullptr)));
    return *this;
  }
  ~Cell() { release(node_); }

  bool empty() const noexcept { return node_ == nullptr; }
  std::uint32_t refs() const noexcept { return node_->refs; }
  CellNode& node() const noexcept { return *node_; }
  bool same(const Cell& other) const noexcept { return node_ == other.node_; }

 private:
  static void release(CellNode* node) noexcept {
    if (node == nullptr) return;
    if (node->refs == 1) {
      delete node;
    } else {
      --node->refs;
    }
  }
  CellNode* node_ = nullptr;
};

// A borrow of a cell's voice, held for its scope; a broken borrow aborts.
// The borrower keeps the cell alive meanwhile.
class Borrow {
 public:
  Borrow(const Cell& cell, bool exclusive) noexcept : node_(&cell.node()), exclusive_(exclusive) {
    std::int32_t& mark = node_->borrow;
    if (exclusive) {
      VORN_INVARIANT(mark == 0, "voice cell borrowed while in use");
      mark = -1;
    } else {
      VORN_INVARIANT(mark >= 0, "voice cell read while written");
      ++mark;
    }
  }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  ~Borrow() { node_->borrow = exclusive_ ? 0 : node_->borrow - 1; }
  Voice& voice() const noexcept { return node_->voice; }

 private:
  CellNode* node_;
  bool exclusive_;
};

}  // namespace detail

// A shared borrow of a live voice; it keeps the voice's cell.
class VoiceView {
 public:
  explicit VoiceView(const detail::Cell& cell) noexcept : cell_(cell), borrow_(cell_, false) {}
  VoiceView(const VoiceView&) = delete;
  VoiceView& operator=(const VoiceView&) = delete;
  const Voice& operator*() const noexcept { return borrow_.voice(); }
  const Voice* operator->() const noexcept { return &borrow_.voice(); }

 private:
  detail::Cell cell_;
  detail::Borrow borrow_;
};

}  // namespace vorn_audio_control::session
