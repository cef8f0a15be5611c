// The coroutine frames of the cooperative steps come from a free list of the
// thread that frees them, so a request of a few hundred steps reuses the
// frames of the last one instead of asking the heap each time. Frames are
// sorted by size into 64-byte classes up to 4 KiB; larger ones, and any frame
// that would take the list past its 256 KiB, go to the heap. Nothing locks:
// each thread has its own lists, and a frame freed on another thread than
// the one that made it simply joins that thread's list. Once a thread's lists
// are gone (its exit), its frames go straight to the heap.
//
// Under AddressSanitizer a listed frame is poisoned, so a step that touches a
// finished frame is still reported. The leak checker skips pointers held in
// poisoned memory, so there each frame is asked of the heap one word longer
// and its list link lives in that word, outside the poisoned bytes: the whole
// list stays reachable and no listed frame reads as leaked.
#pragma once

#include <array>
#include <cstddef>
#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define VORN_FRAMES_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_FRAMES_POISON 1
#endif
#endif
#if defined(VORN_FRAMES_POISON)
#include <sanitizer/asan_interface.h>
#endif

namespace vorn_core::operation::frames {

inline constexpr std::size_t kGrain = 64;
inline constexpr std::size_t kLargest = 4096;
inline constexpr std::size_t kKeptBytes = 256 * 1024;

namespace detail {

struct Free {
  void* next;
};

// Trivially destructible, so it can still be read after the thread's exit
// has run the destructor of `Drain`.
struct Lists {
  std::array<void*, kLargest / kGrain> heads;  // each frame's link: see `link`
  std::size_t kept;
  bool draining_registered;
  bool closed;
};

inline thread_local constinit Lists lists{};

constexpr std::size_t class_of(std::size_t size) noexcept { return (size - 1) / kGrain; }
constexpr std::size_t rounded(std::size_t size) noexcept { return (class_of(size) + 1) * kGrain; }

#if defined(VORN_FRAMES_POISON)
inline constexpr std::size_t kLinkWord = sizeof(Free);
#else
inline constexpr std::size_t kLinkWord = 0;
#endif
// What the heap hands out for a frame of `n` listed bytes.
constexpr std::size_t held(std::size_t n) noexcept { return n + kLinkWord; }
// Where a listed frame of `n` bytes keeps its link: its first bytes, or the
// word past them when frames are poisoned.
inline Free* link(void* p, std::size_t n) noexcept {
  return static_cast<Free*>(static_cast<void*>(static_cast<std::byte*>(p) + (kLinkWord ? n : 0)));
}

inline void poison(void* p, std::size_t n) noexcept {
#if defined(VORN_FRAMES_POISON)
  ASAN_POISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}

inline void unpoison(void* p, std::size_t n) noexcept {
#if defined(VORN_FRAMES_POISON)
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}

inline void drain() noexcept {
  for (std::size_t c = 0; c < lists.heads.size(); ++c) {
    const std::size_t n = (c + 1) * kGrain;
    while (void* f = lists.heads[c]) {
      unpoison(f, n);
      lists.heads[c] = link(f, n)->next;
      ::operator delete(f, held(n));
    }
  }
  lists.kept = 0;
}

struct Drain {
  ~Drain() {
    drain();
    lists.closed = true;
  }
};

// Touched once per thread, so that the thread's exit empties its lists.
inline void register_draining() {
  static thread_local Drain d;
  (void)d;
  lists.draining_registered = true;
}

}  // namespace detail

// A frame of a listed size is always asked of the heap at its class's size,
// so whichever way it is freed the heap gets back the size it handed out.
inline void* take(std::size_t size) {
  using namespace detail;
  if (size == 0 || size > kLargest) return ::operator new(size);
  const std::size_t c = class_of(size);
  const std::size_t n = rounded(size);
  if (void* f = lists.closed ? nullptr : lists.heads[c]) {
    unpoison(f, n);
    lists.heads[c] = std::exchange(link(f, n)->next, nullptr);
    lists.kept -= n;
    return f;
  }
  return ::operator new(held(n));
}

inline void give(void* p, std::size_t size) noexcept {
  using namespace detail;
  if (size == 0 || size > kLargest) return ::operator delete(p, size);
  const std::size_t n = rounded(size);
  if (lists.closed || lists.kept + n > kKeptBytes) return ::operator delete(p, held(n));
  if (!lists.draining_registered) register_draining();
  const std::size_t c = class_of(size);
  ::new (link(p, n)) Free{lists.heads[c]};
  lists.heads[c] = p;
  lists.kept += n;
  poison(p, n);
}

// The bytes this thread's lists hold.
inline std::size_t kept() noexcept { return detail::lists.kept; }

// Hands this thread's listed frames back to the heap.
inline void release() noexcept { detail::drain(); }

}  // namespace vorn_core::operation::frames
