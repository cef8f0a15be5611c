/*
 * Builds the state variant of an effect block from a kind and forwards calls to whichever
 * alternative the block holds. `build` bundles its arguments, visits the kind's configuration and
 * lets overload resolution pick a `build_kind`, which goes through `make` or, where a factory can
 * fail, through `made`. The remaining methods use `visit`, which reaches the state in place or
 * behind its pointer, and test for optional members at compile time, so a kind without one costs
 * nothing at run time. The position in the variant is the kind's identity, since `kind()` just
 * casts the index.
 */
#include "dsp/chain/src/block.h"

#include <type_traits>
#include <utility>

namespace vorn_dsp::chain {

namespace {

template <typename T>
struct IsPending : std::false_type {};
template <KindId K>
struct IsPending<Pending<K>> : std::true_type {};

// Every stand-in must sit at its own kind's position.
template <std::size_t... I>
constexpr bool stand_ins_in_place(std::index_sequence<I...>) {
  // The integral constant carries N as a type, so the lambda can use it as a template argument.
  // Entries that are not Pending pass, whatever their position.
  auto at = []<std::size_t N>(std::integral_constant<std::size_t, N>) {
    using T = std::variant_alternative_t<N, Block::State>;
    if constexpr (IsPending<T>::value)
      return std::is_same_v<T, Pending<static_cast<KindId>(N)>>;
    else
      return true;
  };
  return (at(std::integral_constant<std::size_t, I>{}) && ...);
}
static_assert(stand_ins_in_place(std::make_index_sequence<kind_count>{}));

// The state of a kind built in its place: in the block, or straight onto the
// heap for a state the block holds through a pointer.
template <typename T, typename... Args>
Block::State make(Args&&... args) {
  // The limit is inclusive: a state of exactly 2048 bytes stays in the variant, one of 2049 goes
  // behind a unique_ptr. Callers name the plain T either way.
  if constexpr (std::is_same_v<Held<T>, T>)
    return Block::State(std::in_place_type<T>, std::forward<Args>(args)...);
  else
    return Block::State(std::in_place_type<Held<T>>, std::make_unique<T>(std::forward<Args>(args)...));
}

// The state of a kind whose factory may refuse.
template <typename T>
ChainResult<Block::State> made(ChainResult<T>&& r) {
  // The factory's error travels on unchanged. On success the finished T is moved once into its
  // final place, so T has to be movable.
  if (!r) return std::unexpected(r.error());
  return make<T>(std::move(*r));
}

// Borrows everything: the span and the reference point at the caller's data, so an Inputs must not
// outlive the `build` call that made it.
struct Inputs {
  std::span<const double> values;
  std::uint64_t seed;
  const vorn_base::ProcessSpec& spec;
  Workers* workers;
};

// One build overload per kind; the generic one covers kinds still pending.
template <typename T, typename V>
struct IndexOf;
template <typename T, typename... Ts>
struct IndexOf<T, std::variant<Ts...>> {
  // Gives the position of T in the variant. A type that is not listed yields the number of
  // alternatives, an index out of range that makes the use in `build_kind` fail to compile.
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<T, Ts>...};
    for (std::size_t i = 0; i < sizeof...(Ts); ++i)
      if (same[i]) return i;
    return sizeof...(Ts);
  }();
};

// One build overload per kind; the generic one covers kinds still pending.
template <typename C>
ChainResult<Block::State> build_kind(const C&, const Inputs&) {
  // An index found in Kind::Config is used on Block::State, so both variants must list the kinds
  // in the same order. The state is default-constructed, which suits a Pending. An overload naming
  // its configuration type is preferred to this template.
  return Block::State(std::in_place_index<IndexOf<C, Kind::Config>::value>);
}

ChainResult<Block::State> build_kind(const Kind::Eq& k, const Inputs& in) {
  return make<eq::Eq>(in.values, k.bands, in.spec);
}
ChainResult<Block::State> build_kind(const Kind::Limiter&, const Inputs& in) {
  // The lookahead is fixed to the chain's own constant instead of coming from the configuration,
  // and the limiter is made by a named function, then moved into the state.
  return make<limiter::Limiter>(limiter::Limiter::with_lookahead(in.values, in.spec, limiter::Limiter::chain_lookahead));
}
ChainResult<Block::State> build_kind(const Kind::NoiseFloor&, const Inputs& in) {
  return make<noise::NoiseFloor>(in.values, in.seed, in.spec);
}
ChainResult<Block::State> build_kind(const Kind::Gain&, const Inputs& in) {
  return make<chorus::Gain>(in.values, in.spec);
}
ChainResult<Block::State> build_kind(const Kind::EnvelopeFilter& k, const Inputs& in) {
  return make<envelope::EnvelopeFilter>(in.values, k.shape, in.spec);
}
ChainResult<Block::State> build_kind(const Kind::Drawbars&, const Inputs& in) {
  return make<drawbars::Drawbars>(in.values, in.spec);
}
ChainResult<Block::State> build_kind(const Kind::Transient&, const Inputs& in) {
  return make<transient::Transient>(in.values, in.spec);
}
ChainResult<Block::State> build_kind(const Kind::Amp& k, const Inputs& in) {
  return make<amp::Amp>(in.values, k.cabinet, in.spec);
}
ChainResult<Block::State> build_kind(const Kind::Crush& k, const Inputs& in) {
  return make<crush::Crush>(in.values, k.filter, in.seed, in.spec);
}

ChainResult<Block::State> build_kind(const Kind::Compressor& k, const Inputs& in) {
  return make<dynamics::Compressor>(in.values, k.key, k.detector, in.spec);
}

ChainResult<Block::State> build_kind(const Kind::DynamicEq& k, const Inputs& in) {
  return make<dynamics::DynamicEq>(in.values, k.key, k.bands, in.spec);
}

ChainResult<Block::State> build_kind(const Kind::Saturation& k, const Inputs& in) {
  return make<saturation::Saturation>(in.values, k.oversampling, k.curve, in.spec);
}

ChainResult<Block::State> build_kind(const Kind::Reverb&, const Inputs& in) {
  return make<reverb::Reverb>(in.values, in.seed, in.spec);
}

ChainResult<Block::State> build_kind(const Kind::Impulse& k, const Inputs& in) {
  // A kind without data holds an empty response.
  if (!k.impulse)
    return std::unexpected(ChainError::impulse("the impulse response is empty or longer than the convolver allows"));
  return made(impulse::ImpulseReverb::make(in.values, *k.impulse, in.spec, in.workers));
}

ChainResult<Block::State> build_kind(const Kind::Soundboard&, const Inputs& in) {
  return make<soundboard::Soundboard>(in.values, in.spec);
}

ChainResult<Block::State> build_kind(const Kind::StringResonance& k, const Inputs& in) {
  return make<string_resonance::StringResonance>(in.values, k.lowest, k.highest, k.step, in.spec);
}

ChainResult<Block::State> build_kind(const Kind::Plate&, const Inputs& in) {
  return make<plate::Plate>(in.values, in.spec);
}

ChainResult<Block::State> build_kind(const Kind::Spring& k, const Inputs& in) {
  return make<spring::Spring>(in.values, k.springs, in.spec);
}

ChainResult<Block::State> build_kind(const Kind::Delay&, const Inputs& in) {
  return make<delay::Delay>(in.values, in.seed, in.spec);
}

ChainResult<Block::State> build_kind(const Kind::Chorus& k, const Inputs& in) {
  return make<chorus::Chorus>(in.values, k.ensemble, in.spec);
}

ChainResult<Block::State> build_kind(const Kind::Width&, const Inputs& in) {
  return make<chorus::Width>(in.values, in.spec);
}

ChainResult<Block::State> build_kind(const Kind::Flanger& k, const Inputs& in) {
  return make<flanger::Flanger>(in.values, k.through_zero, in.spec);
}

ChainResult<Block::State> build_kind(const Kind::Phaser& k, const Inputs& in) {
  return make<phaser::Phaser>(in.values, k.stages, in.spec);
}

ChainResult<Block::State> build_kind(const Kind::Tape&, const Inputs& in) {
  return make<tape::Tape>(in.values, in.seed, in.spec);
}

ChainResult<Block::State> build_kind(const Kind::Rotary&, const Inputs& in) {
  return make<rotary::Rotary>(in.values, in.seed, in.spec);
}

ChainResult<Block::State> build_kind(const Kind::Motion&, const Inputs& in) {
  return make<motion::Motion>(in.values, in.seed, in.spec);
}

ChainResult<Block::State> build_kind(const Kind::Motor&, const Inputs& in) {
  return make<motor::Motor>(in.values, in.spec);
}

ChainResult<Block::State> build_kind(const Kind::Tremolo&, const Inputs& in) {
  return make<tremolo::Tremolo>(in.values, in.spec);
}

ChainResult<Block::State> build_kind(const Kind::Scanner&, const Inputs& in) {
  return make<scanner::Scanner>(in.values, in.spec);
}

}  // namespace

ChainResult<Block> Block::build(const Kind& kind, std::span<const double> values, std::uint64_t seed,
                                const vorn_base::ProcessSpec& process, Workers* workers) {
  const Inputs in{values, seed, process, workers};
  // Each alternative of the configuration selects its own overload at compile time, and all of
  // them return the same result type, as std::visit demands.
  ChainResult<State> s = std::visit([&](const auto& c) { return build_kind(c, in); }, kind.config);
  if (!s) return std::unexpected(s.error());
  return Block(std::move(*s));
}

bool Block::pending() const noexcept {
  // The constness and reference of the visited state are stripped first, as IsPending matches only
  // the bare type.
  return visit([](const auto& b) { return IsPending<std::remove_cvref_t<decltype(b)>>::value; });
}

void Block::idle(std::size_t frames) noexcept {
  visit([frames](auto& b) {
    // The bulk form is preferred, then the single resting step, then full processing of silence. A
    // kind offering both forms of `idle` therefore gets one call for the whole run.
    if constexpr (requires { b.idle(frames); }) {
      b.idle(frames);
    } else if constexpr (requires { b.idle(); }) {
      for (std::size_t i = 0; i < frames; ++i) b.idle();
    } else {
      // `process` works in place, so the zeros are made anew for every frame; otherwise the output
      // of one frame would be the input of the next. Keyed kinds get default key inputs.
      for (std::size_t i = 0; i < frames; ++i) {
        float l = 0.0f;
        float r = 0.0f;
        if constexpr (requires { b.process(l, r, dynamics::KeyInputs{}); })
          b.process(l, r, dynamics::KeyInputs{});
        else
          b.process(l, r);
      }
    }
  });
}

void Block::reset() noexcept {
  visit([](auto& b) { b.reset(); });
}

bool Block::rests() const noexcept {
  return visit([](const auto& b) { return b.rests(); });
}

std::uint64_t Block::tail_frames() const noexcept {
  return visit([](const auto& b) -> std::uint64_t { return b.tail_frames(); });
}

std::uint32_t Block::latency() const noexcept {
  // The explicit return type is needed: the literal 0 would otherwise make the lambda return int
  // for some alternatives, and std::visit requires one type for all.
  return visit([](const auto& b) -> std::uint32_t {
    if constexpr (requires { b.latency(); })
      return b.latency();
    else
      return 0;
  });
}

void Block::release_sources() noexcept {
  // For kinds without the member the lambda body is empty, so the call may be made on any block.
  visit([](auto& b) {
    if constexpr (requires { b.release_sources(); }) b.release_sources();
  });
}

}  // namespace vorn_dsp::chain
