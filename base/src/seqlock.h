// A sequence-counter cell: one writer publishes a few 64-bit words, any number
// of readers take consistent copies without ever blocking the writer.
//
// The writer (one thread only) makes the sequence word odd, stores the words
// and makes it even again; `seq` 0 means never written. A reader that keeps
// meeting a store in progress gives up after 64 tries rather than spin. Every
// word is an atomic stored with release and loaded with acquire, so a reader
// that sees any word of a newer store also sees the newer sequence word; no
// stand-alone fence is needed. Neither side allocates, locks or blocks.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vorn_base {

template <std::size_t N>
class SeqCell {
 public:
  using Words = std::array<std::uint64_t, N>;
  static constexpr int tries = 64;

  SeqCell() = default;
  SeqCell(const SeqCell&) = delete;
  SeqCell& operator=(const SeqCell&) = delete;

  // Writer side only.
  void store(const Words& words) noexcept {
    const std::uint64_t s = seq_.load(std::memory_order_relaxed);
    seq_.store(s + 1, std::memory_order_release);
    for (std::size_t i = 0; i < N; ++i) words_[i].store(words[i], std::memory_order_release);
    seq_.store(s + 2, std::memory_order_release);
  }

  // A consistent copy, or none when nothing was stored yet or the writer kept
  // the cell busy for every try.
  std::optional<Words> read() const noexcept {
    for (int attempt = 0; attempt < tries; ++attempt) {
      const std::uint64_t before = seq_.load(std::memory_order_acquire);
      if (before == 0) return std::nullopt;
      if ((before & 1U) != 0) {
        pause();
        continue;
      }
      Words out{};
      for (std::size_t i = 0; i < N; ++i) out[i] = words_[i].load(std::memory_order_acquire);
      if (seq_.load(std::memory_order_acquire) == before) return out;
    }
    return std::nullopt;
  }

 private:
  static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  std::atomic<std::uint64_t> seq_{0};
  std::array<std::atomic<std::uint64_t>, N> words_{};
};

}  // namespace vorn_base
