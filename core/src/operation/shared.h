// A single-threaded counted cell: handles share one value, and the cell goes
// when the last handle does. Every use of the value is short and explicit
// (`use()`), and a second use while one is open is a fault of the program, so
// no use can span a wait for the host. Copying a handle never allocates; only
// `make` does. Not thread-safe: a cell belongs to the thread that drives it.
#pragma once

#include <cstdint>
#include <utility>

#include "base/src/invariant.h"

namespace vorn_core::operation {

template <class T>
class Shared {
  struct Cell {
    template <class... A>
    explicit Cell(A&&... a) : value(std::forward<A>(a)...) {}
    T value;
    std::uint64_t count = 1;
    bool open = false;
  };

 public:
  // An open use: the value for as long as it lives.
  class Use {
   public:
    explicit Use(Cell* c) noexcept : cell_(c) { cell_->open = true; }
    ~Use() { cell_->open = false; }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    T& operator*() const noexcept { return cell_->value; }
    T* operator->() const noexcept { return &cell_->value; }

   private:
    Cell* cell_;
  };

  Shared() = default;
  template <class... A>
  static Shared make(A&&... a) {
    Shared s;
    s.cell_ = new Cell(std::forward<A>(a)...);
    return s;
  }

  Shared(const Shared& o) noexcept : cell_(o.cell_) {
    if (cell_) ++cell_->count;
  }
  Shared(Shared&& o) noexcept : cell_(std::exchange(o.cell_, nullptr)) {}
  Shared& operator=(Shared o) noexcept {
    std::swap(cell_, o.cell_);
    return *this;
  }
  ~Shared() { reset(); }

  void reset() noexcept {
    if (cell_ && --cell_->count == 0) {
      VORN_INVARIANT(!cell_->open, "a shared cell went away while in use");
      delete cell_;
    }
    cell_ = nullptr;
  }

  Use use() const {
    VORN_INVARIANT(cell_, "a shared cell is used through an empty handle");
    VORN_INVARIANT(!cell_->open, "a shared cell is used while another use of it is open");
    return Use(cell_);
  }

  explicit operator bool() const noexcept { return cell_ != nullptr; }
  std::uint64_t use_count() const noexcept { return cell_ ? cell_->count : 0; }
  bool same(const Shared& o) const noexcept { return cell_ == o.cell_; }

 private:
  Cell* cell_ = nullptr;
};

}  // namespace vorn_core::operation
