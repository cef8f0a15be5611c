/*
 * Turns each command into a queue of effects that the host takes one at a time through `advance`.
 * Releases, drags and bends queue their whole outcome in `begin_in`. A press runs in phases:
 * admission, voice, place. A phase runs only once the ring is empty, so an effect that asks the
 * host something must be queued last: the reply passed to the next `advance` is then its answer.
 * The held table leads from a pitch to its light and from there to its group of voices, and pool
 * cells are reused once nobody else holds them. Ids and event sequences come from one counter.
 */
#include "core/src/note_bus/note_bus.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/src/invariant.h"
#include "base/src/number_text.h"

namespace vorn_core::note_bus {

namespace {

using operation::Shared;
using Rules = held_notes::KeyRules<double>;

constexpr std::size_t group_room = 4;
constexpr std::size_t ring_room = 256;  // a power of two: the ring wraps by mask
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Merges the lambdas into one overload set for `std::visit`, so a new kind of command without a
// lambda of its own does not compile.
template <class... F>
struct Visit : F... {
  using F::operator()...;
};

}  // namespace

std::string text_form(const Owner& owner) {
  switch (owner.kind) {
    case Owner::Kind::Player: return "Player";
    case Owner::Kind::Demo: return "Demo";
    case Owner::Kind::Drums: return "Drums";
    case Owner::Kind::Loop:
      return owner.track ? "Loop(Some(" + std::to_string(owner.track->value) + "))" : std::string("Loop(None)");
  }
  // The switch returns for all four kinds, so only a value outside the enum gets here.
  return "Player";
}

std::string text_form(const VoiceEnd& end) {
  if (std::holds_alternative<Retrigger>(end)) return "Retrigger";
  const auto& at = std::get<Release>(end).at;
  if (!at) return "Release { at: None }";
  std::string out = "Release { at: Some(";
  // NaN is the only double that differs from itself; it is written out here and never reaches
  // `append_f64`.
  if (*at != *at) {
    out += "NaN";
  } else {
    vorn_base::append_f64(out, *at);
  }
  return out + ") }";
}

NoteBus::NoteBus(std::uint64_t limit) : limit_(limit) {
  const std::size_t cells = static_cast<std::size_t>(limit) + 8;
  // Made before the lights, because every unlit light points at this voiceless group. Its handle
  // is thus never empty, and it keeps no pool group from being free.
  idle_ = Shared<Group>::make();
  lights_.cells.reserve(cells);
  groups_.cells.reserve(cells);
  for (std::size_t i = 0; i < cells; ++i) {
    lights_.cells.push_back(Shared<Light>::make(Light{idle_, 0.0, 0.0, 0.0, 0, 0}));
    auto g = Shared<Group>::make();
    g.use()->voices.reserve(group_room);
    groups_.cells.push_back(std::move(g));
  }
  held_.reserve(cells);
  // Resized, not just reserved: `slot` takes `ring_.size()` as the capacity and derives the wrap
  // mask from it.
  ring_.resize(ring_room);
  pitches_.reserve(cells);
}

void NoteBus::subscribe(std::uint32_t id) { subscribers_.push_back(id); }

bool NoteBus::unsubscribe(std::uint32_t id) {
  auto it = std::find(subscribers_.begin(), subscribers_.end(), id);
  if (it == subscribers_.end()) return false;
  subscribers_.erase(it);
  return true;
}

// Claims the next cell at the tail and returns it with its old content still inside; the caller
// must overwrite it. The reference holds only until the next call, which may replace the ring.
BusEffect& NoteBus::slot() {
  if (size_ == ring_.size()) {
    // Grows only past the room made up front; keeps the queue's order.
    std::vector<BusEffect> bigger(ring_.size() * 2);
    // The mask still comes from the old ring here. With 256 cells and head 3, i = 254 reads cell
    // 257 & 255 = 1, so the wrapped part lands after the rest.
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(ring_[(head_ + i) & (ring_.size() - 1)]);
    ring_ = std::move(bigger);
    head_ = 0;
  }
  return ring_[(head_ + size_++) & (ring_.size() - 1)];
}

void NoteBus::push(BusEffect effect) { slot() = std::move(effect); }

// Queues one delivery per subscriber, all with the same sequence number; a number is used up even
// when nobody subscribes. `LightOut` goes round in reverse order of subscription, other events in
// order.
void NoteBus::broadcast(const BusEvent& event) {
  const std::uint32_t sequence = next_counter();
  auto deliver = [&](std::uint32_t s) {
    BusEffect& e = slot();
    // A cell keeps its kind after `advance` has moved it out, so an earlier `Deliver` is filled
    // again in place.
    if (auto* d = std::get_if<Deliver>(&e)) {
      d->event = event;
      d->subscriber = s;
      d->sequence = sequence;
    } else {
      e.emplace<Deliver>(Deliver{event, s, sequence});
    }
  };
  if (std::holds_alternative<LightOut>(event)) {
    for (auto it = subscribers_.rbegin(); it != subscribers_.rend(); ++it) deliver(*it);
  } else {
    for (std::uint32_t s : subscribers_) deliver(s);
  }
}

Operation NoteBus::begin(const BusCommand& command) {
  Operation op;
  begin_in(op, command);
  return op;
}

// Restarts `op` and drops whatever an earlier operation left in the ring. Commands without a phase
// change the bus fully in this call; `advance` then only hands out their effects.
void NoteBus::begin_in(Operation& op, const BusCommand& command) {
  op.press_.reset();
  op.light_.reset();
  op.group_.reset();
  op.voice_ = 0;
  op.next_ = 0;
  op.phase_ = Operation::Phase::None;
  op.finished_ = false;
  // Counts up before use, so 0 stays the mark of an operation never begun.
  op.generation_ = ++generation_;
  head_ = 0;
  size_ = 0;
  std::visit(Visit{
                 [&](const PressNote& p) {
                   op.press_ = p;
                   broadcast(NotePressed{p});
                   push(AskAdmission{});
                   op.phase_ = Operation::Phase::Admitted;
                 },
                 [&](const ReleaseNote& r) { release(r.pitch, r.owner, r.at, false); },
                 [&](const ReleaseAll& r) {
                   // The pitches are copied because each release may take entries out of the held
                   // table while the operation is still walking through it.
                   pitches_.clear();
                   for (const auto& e : held_.entries()) pitches_.push_back(e.key);
                   op.silent_ = !r.announce;
                   op.phase_ = Operation::Phase::ReleaseAllNext;
                 },
                 [&](const DragNote& d) { drag(d); },
                 [&](const BendNotes& b) { bend(b); },
             },
             command);
}

BusEffect NoteBus::advance(Operation& op, const BusReply& reply) {
  // Checked before the generation, so a finished operation may still be advanced after another one
  // began.
  if (op.generation_ == 0 || op.finished_) return Done{};
  // The step ring is the bus's: only the operation begun last may use it.
  VORN_INVARIANT(op.generation_ == generation_, "a note-bus operation advanced after another one began");
  while (size_ == 0 && op.phase_ != Operation::Phase::None) run_phase(op, reply);
  if (size_ == 0) {
    op.light_.reset();
    op.group_.reset();
    op.finished_ = true;
    return Done{};
  }
  BusEffect e = std::move(ring_[head_]);
  head_ = (head_ + 1) & (ring_.size() - 1);
  --size_;
  return e;
}

void NoteBus::run_phase(Operation& op, const BusReply& reply) {
  // The phase is cleared first, so a step that sets no new one ends the operation, as a refused
  // press does.
  const auto phase = std::exchange(op.phase_, Operation::Phase::None);
  switch (phase) {
    case Operation::Phase::None: return;
    case Operation::Phase::Admitted: press_admitted(op, reply); return;
    case Operation::Phase::Voiced: {
      const auto* id = std::get_if<VoiceId>(&reply);
      op.voice_ = id ? id->voice : 0;
      press_join(op);
      return;
    }
    case Operation::Phase::Placed: press_placed(op, reply); return;
    case Operation::Phase::ReleaseAllNext:
      // One pitch per run, so the ring holds the effects of one release at a time. Two pitches
      // take three runs; the third finds none left and leaves the phase at None. A silent run ends
      // every voice on the pitch, an announced one only the player's.
      if (op.next_ < pitches_.size()) {
        release(pitches_[op.next_++], Owner::player(), std::nullopt, op.silent_);
        op.phase_ = Operation::Phase::ReleaseAllNext;
      }
      return;
  }
}

Shared<Group> NoteBus::fresh_group() {
  for (auto& cell : groups_.cells) {
    // A count of 1 is the pool's own handle; a lit light or a running press adds another.
    if (cell.use_count() != 1) continue;
    {
      auto g = cell.use();
      g->voices.clear();
      // Serials restart at 0 and the first voice to join gets 1, which is above the cursor
      // `release` starts from.
      g->serial = 0;
      g->id = next_counter();
    }
    return cell;
  }
  auto g = Shared<Group>::make();
  {
    auto use = g.use();
    use->voices.reserve(group_room);
    use->id = next_counter();
  }
  groups_.cells.push_back(g);
  return g;
}

// The cell comes back with the values of its last use; `press_placed` sets every field.
Shared<Light> NoteBus::free_light() {
  for (auto& cell : lights_.cells)
    if (cell.use_count() == 1) return cell;
  auto cell = Shared<Light>::make(Light{idle_, 0.0, 0.0, 0.0, 0, 0});
  lights_.cells.push_back(cell);
  return cell;
}

void NoteBus::press_admitted(Operation& op, const BusReply& reply) {
  const auto* admission = std::get_if<Admission>(&reply);
  if (!admission || !admission->admit) return;
  VORN_INVARIANT(op.press_.has_value(), "a press step without a press");
  const PressNote& press = *op.press_;
  broadcast(NoteAdmitted{press});

  if (const auto* lit = held_.get(press.pitch)) {
    op.light_ = *lit;
    op.group_ = lit->use()->group;
  } else {
    // No light holds this group yet. The operation's handle alone keeps it from being handed out
    // again before `press_placed` ties it to a light.
    op.group_ = fresh_group();
  }

  // Retrigger: the owner's earlier voice on this pitch ends first.
  std::optional<Voice> retriggered;
  std::uint32_t group_id = 0;
  {
    auto g = op.group_.use();
    group_id = g->id;
    auto it = std::find_if(g->voices.begin(), g->voices.end(), [&](const Voice& v) { return v.owner == press.owner; });
    if (it != g->voices.end()) {
      retriggered = *it;
      g->voices.erase(it);
    }
  }
  if (retriggered) {
    push(VoiceLeft{press.owner, group_id});
    broadcast(VoiceEnded{retriggered->voice, press.pitch, press.owner, Retrigger{}});
    push(EndVoice{retriggered->voice});
  }

  // Stealing, oldest light first, never the pressed pitch; best effort.
  held_notes::Ticket cursor = 0;
  // Counted after the retriggered voice has left: with a limit of 8 and 8 voices held, a retrigger
  // leaves 7 and steals nothing.
  std::uint64_t voices = held_voices();
  while (voices >= limit_) {
    // Looked up anew each round, as the release below changes the table; the ticket cursor, not an
    // iterator, remembers the position.
    const auto entries = held_.entries();
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.ticket > cursor; });
    if (it == entries.end()) break;
    const double pitch = it->key;
    // Moved on before the pressed pitch is skipped, or the search would find that pitch again
    // forever.
    cursor = it->ticket;
    if (Rules::same(pitch, press.pitch)) continue;
    // A silent release ends every voice of the light and puts it out.
    voices -= release(pitch, Owner::player(), std::nullopt, true);
  }

  if (press.voice) {
    op.voice_ = *press.voice;
    press_join(op);
    return;
  }
  push(StartVoice{press});
  op.phase_ = Operation::Phase::Voiced;
}

void NoteBus::press_join(Operation& op) {
  const PressNote& press = *op.press_;
  std::uint32_t group_id = 0;
  bool player_sounds = false;
  {
    auto g = op.group_.use();
    group_id = g->id;
    auto it = std::find_if(g->voices.begin(), g->voices.end(), [&](const Voice& v) { return v.owner == press.owner; });
    if (it != g->voices.end()) {
      it->voice = op.voice_;
    } else {
      // Serials grow with each join and are not reused within a group's life: if the player has 1
      // and a loop 2, a retriggered player comes back as 3, behind the loop.
      g->voices.push_back(Voice{press.owner, ++g->serial, op.voice_});
    }
    // Looked up after the join, so it is also true for the player's own press; the test below
    // therefore checks the owner too.
    player_sounds = std::any_of(g->voices.begin(), g->voices.end(),
                                [](const Voice& v) { return v.owner == Owner::player(); });
  }
  push(VoiceJoined{press.owner, group_id, op.voice_});
  broadcast(VoiceStarted{op.voice_, press.pitch, press.velocity, press.owner});

  // In the other cases the old light is replaced. The group with its voices lives on through
  // `op.group_`, and `op.light_` keeps the old cell from being picked for the new light.
  if (op.light_) {
    // Another owner's voice sounds under the player's light.
    if (!(press.owner == Owner::player()) && player_sounds) return;
    light_off(op.light_);
  }
  push(AskPlace{press.pitch});
  op.phase_ = Operation::Phase::Placed;
}

void NoteBus::press_placed(Operation& op, const BusReply& reply) {
  const PressNote& press = *op.press_;
  const auto* place = std::get_if<Place>(&reply);
  // Each coordinate is chosen by itself: a press that gives only y = 0.5 keeps it and takes x from
  // the reply.
  const double x = press.x ? *press.x : place ? place->x : nan;
  const double y = press.y ? *press.y : place ? place->y : nan;
  const std::uint32_t id = next_counter();
  auto cell = free_light();
  std::uint32_t group_id = 0;
  {
    auto light = cell.use();
    light->group = op.group_;
    light->pitch = press.pitch;
    light->x = x;
    light->y = y;
    light->ticket = 0;
    light->id = id;
    group_id = op.group_.use()->id;
  }
  if (auto pressed = held_.press(press.pitch, cell)) {
    // The ticket is known only once the table has taken the light, hence the 0 set before.
    cell.use()->ticket = pressed->ticket;
    if (pressed->replaced) pressed->replaced->use()->group = idle_;
  }
  push(ShowLight{press.pitch, x, y, press.velocity, id, group_id});
  broadcast(LightLit{press.y.has_value(), id, press.owner});
}

void NoteBus::light_off(const Shared<Light>& light) {
  double pitch = 0.0;
  std::uint32_t id = 0;
  {
    auto l = light.use();
    pitch = l->pitch;
    id = l->id;
    // An unlit light lets go of its group, so the group's cell is free again.
    l->group = idle_;
  }
  held_.release(pitch);
  push(HideLight{pitch});
  broadcast(LightOut{id, pitch});
}

// Ends the owner's voice on the pitch, or every voice when silent, where the owner is ignored. An
// announced release is broadcast even if the pitch is not held. Each pass ends one voice, and the
// light goes out on the pass that finds the group empty. With serials 1 and 2, a silent release
// ends 1, then 2, then puts out the light and returns 2. If only the player's voice matches, the
// second pass finds none, returns 1 and leaves the light lit.
std::uint64_t NoteBus::release(double pitch, const Owner& owner, std::optional<double> at, bool silent) {
  if (!silent) broadcast(NoteReleased{pitch, owner});
  const auto* found = held_.get(pitch);
  if (!found) return 0;
  std::uint64_t ended = 0;
  const Shared<Light> light = *found;  // keeps the light while it goes out
  // A handle of its own, as `light_off` points the light at the idle group.
  Shared<Group> group = light.use()->group;
  const double light_pitch = light.use()->pitch;
  std::uint64_t cursor = 0;
  for (;;) {
    std::optional<Voice> leaving;
    std::uint32_t group_id = 0;
    bool empty = false;
    {
      auto g = group.use();
      group_id = g->id;
      empty = g->voices.empty();
      if (!empty) {
        auto it = std::find_if(g->voices.begin(), g->voices.end(), [&](const Voice& v) {
          return v.serial > cursor && (silent || v.owner == owner);
        });
        if (it != g->voices.end()) {
          leaving = *it;
          g->voices.erase(it);
        }
      }
    }
    if (empty) {
      light_off(light);
      return ended;
    }
    if (!leaving) return ended;
    ++ended;
    push(VoiceLeft{leaving->owner, group_id});
    broadcast(VoiceEnded{leaving->voice, light_pitch, leaving->owner, Release{at}});
    push(EndVoice{leaving->voice});
    cursor = leaving->serial;
  }
}

void NoteBus::drag(const DragNote& d) {
  broadcast(NoteDragged{});
  // Moves and bends only while the drag's voice is still the player's voice there. After a
  // retrigger from voice 5 to 7, a late drag for 5 yields just the two broadcasts.
  if (d.voice && voice_at(Owner::player(), d.pitch) == d.voice) {
    if (auto* light = held_.get(d.pitch)) {
      auto l = light->use();
      l->x = d.x;
      l->y = d.y;
    }
    push(MoveLight{d.pitch, d.x, d.y});
    push(BendVoice{d.bend, *d.voice});
    broadcast(NotesBent{d.bend});
  }
  broadcast(LightMoved{d.pitch, d.x, d.y});
}

void NoteBus::bend(const BendNotes& b) {
  // Pitches without a player voice are skipped; a pitch listed twice is bent twice.
  for (double pitch : b.pitches)
    if (auto voice = voice_at(Owner::player(), pitch)) push(BendVoice{b.bend, *voice});
  broadcast(NotesBent{b.bend});
}

std::optional<std::uint32_t> NoteBus::voice_at(const Owner& owner, double pitch) const {
  const auto* light = held_.get(pitch);
  if (!light) return std::nullopt;
  // The light's use closes with this statement; the copied handle keeps the group for the loop
  // below.
  const Shared<Group> group = light->use()->group;
  auto g = group.use();
  for (const auto& v : g->voices)
    if (v.owner == owner) return v.voice;
  return std::nullopt;
}

// Opens every held light and its group in turn, so the caller must have none of them in use.
std::uint64_t NoteBus::held_voices() const {
  std::uint64_t n = 0;
  for (const auto& e : held_.entries()) {
    const auto light = e.value.use();
    n += light->group.use()->voices.size();
  }
  return n;
}

void NoteBus::move_tracks(std::span<const std::pair<vorn_base::TrackIndex, vorn_base::TrackIndex>> moves) {
  for (const auto& e : held_.entries()) {
    const Shared<Group> group = e.value.use()->group;
    auto g = group.use();
    for (auto& v : g->voices) {
      if (v.owner.kind != Owner::Kind::Loop || !v.owner.track) continue;
      // Each voice is matched once, against its old track, so the moves (1, 2) and (2, 1) swap two
      // tracks. Going through `Owner::loop` narrows the track as the stored owner's was.
      auto it = std::find_if(moves.begin(), moves.end(), [&](const auto& m) { return Owner::loop(m.first) == v.owner; });
      if (it != moves.end()) v.owner = Owner::loop(it->second);
    }
  }
}

}  // namespace vorn_core::note_bus
