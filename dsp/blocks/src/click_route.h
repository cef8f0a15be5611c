// The render-side half of the click protocol: takes click commands the
// renderer moved off its command ring, drives the click engine once per audio
// block and queues reports for the control side.
//
// Audio thread only; nothing here is thread-safe. All storage (the engine, 256
// pending commands, 1024 reports) is allocated by create; submit, process and
// the report queue never allocate. Every accepted command has its report room
// reserved up front (one for a cancel, two for a start), so the reports of
// accepted commands always fit.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/src/process_spec.h"
#include "dsp/blocks/src/click.h"

namespace vorn_dsp::click_route {

inline constexpr std::size_t id_capacity = 64;
inline constexpr std::size_t command_capacity = 256;
inline constexpr std::size_t report_capacity = 1024;

enum class CommandKind : std::uint64_t { StartPrepared = 0, StartOriginalCall = 1, Cancel = 2 };

struct Command {
  std::uint64_t kind = 0;  // a CommandKind
  double time = 0.0;       // start time, seconds on the engine clock
  std::uint8_t accent = 0;
  std::array<std::uint8_t, 7> carried{};  // opaque; copied into every report about the command
  std::uint64_t sequence = 0;             // strictly increasing, 0 invalid
  std::uint32_t id = 0;                   // 1 to 64
  std::uint32_t token = 0;                // non-zero; a start's exceeds the id's last
  std::uint64_t call_frame = 0;
};

enum class IngressError : std::uint8_t {
  Configuration,
  Disposed,
  Faulted,
  Sequence,
  Token,
  StaleOrOccupied,
  StaleToken,
  CommandCapacity,
  ReportCapacity,
  Parameters,
};

std::string_view name(IngressError e) noexcept;
// "Click route: " and the variant's name.
std::string message(IngressError e);

struct Rejection {
  enum class Kind : std::uint8_t { Dsp, StaleToken };
  Kind kind = Kind::Dsp;
  click::Error error = click::Error::InvalidRate;  // for Dsp
};

enum class ReportKind : std::uint64_t {
  RejectedStartPrepared = 0,
  RejectedStartOriginalCall = 1,
  RejectedCancel = 2,
  ClockMoved = 3,
  ClockEstablished = 4,
  Done = 5,
  VoiceEnded = 7,
};

enum class EndHow : std::uint8_t { PlayedOut = 0, Cancelled = 1, StartRejected = 2 };

// One report record; which fields are meaningful depends on the kind.
struct Report {
  std::uint64_t kind = 0;  // a ReportKind
  Command command{};       // kinds 0, 1, 2, 5
  std::uint64_t clock = 0;  // kinds 0, 1, 2, 5: the engine clock
  Rejection rejection{};    // kinds 0, 1, 2
  std::uint64_t echo = 0;   // kind 3: the armed move's value
  std::uint64_t old_clock = 0;  // kind 3
  std::uint64_t frame = 0;  // kind 3: the new clock; kind 4: the established frame; kind 7: the end frame
  std::uint32_t id = 0;     // kind 7
  std::uint32_t token = 0;  // kind 7
  EndHow how = EndHow::PlayedOut;  // kind 7
};

enum class FaultKind : std::uint8_t { Dsp, UnequalBuffers, FrameOverflow, ClockJump, ReportOverflow };

struct Fault {
  FaultKind kind = FaultKind::Dsp;
  std::uint8_t detail = 0;  // the click::Error for Dsp
  std::uint64_t first = 0;  // frames or lengths involved
  std::uint64_t second = 0;
};

// Why process rendered nothing.
struct Halt {
  bool disposed = false;
  Fault fault{};  // when not disposed
};

// A clock move the renderer permits: a forward, 128-aligned jump to exactly
// `expected`, at most `max_jump` frames.
struct ClockMove {
  std::uint64_t echo = 0;
  std::uint64_t expected = 0;
  std::uint64_t max_jump = 0;
};

class Route {
 public:
  static std::expected<Route, IngressError> create(const vorn_base::ProcessSpec& spec, std::uint64_t start_frame);

  std::expected<void, IngressError> submit(const Command& command) noexcept;
  // Renders one block beginning at device frame `frame`; both buffers always
  // hold the same samples, silence where the block halts before the click
  // engine writes them.
  std::expected<void, Halt> process(std::uint64_t frame, std::span<float> left, std::span<float> right) noexcept;
  // Reports kind 7 for voices that ended and frees their ids.
  std::expected<void, Fault> completions() noexcept;
  void dispose_control() noexcept;

  void arm_clock_move(ClockMove move) noexcept { clock_move_ = move; }

  // The report queue, oldest first.
  std::optional<Report> take_report() noexcept;
  std::size_t report_count() const noexcept { return report_count_; }
  std::size_t reserved() const noexcept { return reserved_; }
  std::size_t pending() const noexcept { return pending_count_; }

  const std::optional<Fault>& fault() const noexcept { return fault_; }
  bool disposed() const noexcept { return disposed_; }
  bool synced() const noexcept { return synced_; }
  std::uint64_t synced_at() const noexcept { return synced_at_; }
  std::uint64_t blocks() const noexcept { return blocks_; }
  std::uint64_t missed_deadlines() const noexcept { return missed_; }
  const click::ClickEngine& engine() const noexcept { return *engine_; }

 private:
  struct Voice {
    std::uint32_t token = 0;
    bool busy = false;
  };

  explicit Route(std::unique_ptr<click::ClickEngine> engine) noexcept;

  std::size_t free_room() const noexcept { return report_capacity - report_count_; }
  // Posts a report into room reserved for it; false on overflow.
  bool post_reserved(const Report& r) noexcept;
  bool post(const Report& r) noexcept;
  Halt halt(Fault f) noexcept;
  std::optional<Fault> run(const Command& c) noexcept;
  // Everything of process before the click engine writes the block.
  std::expected<void, Halt> begin_block(std::uint64_t frame, std::span<float> left, std::span<float> right) noexcept;

  std::unique_ptr<click::ClickEngine> engine_;
  std::array<Voice, id_capacity> voices_{};
  std::unique_ptr<std::array<Command, command_capacity>> pending_;
  std::size_t pending_head_ = 0;
  std::size_t pending_count_ = 0;
  std::unique_ptr<std::array<Report, report_capacity>> reports_;
  std::size_t report_head_ = 0;
  std::size_t report_count_ = 0;
  std::size_t reserved_ = 1;  // the first clock report
  std::uint64_t last_sequence_ = 0;
  std::optional<Fault> fault_;
  bool synced_ = false;
  std::optional<ClockMove> clock_move_;
  std::uint64_t blocks_ = 0;
  std::uint64_t missed_ = 0;
  std::uint64_t synced_at_ = 0;
  bool disposed_ = false;
};

}  // namespace vorn_dsp::click_route
