/*
 * Checks the design and the running of a second-order filter section. Designs are tested through
 * one function-pointer type, so the same tables drive three designers, whose results are read as
 * gain in dB from the transfer function or compared coefficient by coefficient. The middle tests
 * pin what happens at the edges: frequencies at or past zero and Nyquist, Q at or below zero, and
 * inputs that must be refused with a given error. The later tests feed samples through a section
 * and compare its output, state, ring length and at-rest check with hand-worked or measured
 * values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "dsp/blocks/src/biquad.h"
#include "test-support/src/alloc_guard.h"

using vorn_dsp::Error;
using vorn_dsp::Result;
using vorn_dsp::biquad::Biquad;
using vorn_dsp::biquad::Coefficients;
using vorn_dsp::biquad::FilterType;

namespace {

// The lowest rate puts Nyquist at 4000 Hz, so the 1000 Hz corner used below stays inside the band
// at each rate. All five divide evenly by 100, which the sine test needs to measure whole cycles.
constexpr double rates[] = {8000.0, 44100.0, 48000.0, 96000.0, 384000.0};

// |H| in dB at `hz`, from the transfer function.
double gain_db(const Coefficients& c, double hz, double rate) {
  // z1 is one frame of delay at this frequency: 1 at DC and -1 at Nyquist, where H becomes (b0 -
  // b1 + b2) / (1 - a1 + a2). The denominator starts with 1 because the coefficients are already
  // divided by a0.
  const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * hz / rate);
  const std::complex<double> z2 = z1 * z1;
  const std::complex<double> h = (c.b0 + c.b1 * z1 + c.b2 * z2) / (1.0 + c.a1 * z1 + c.a2 * z2);
  // A response of exactly zero gives minus infinity here, which no tolerance accepts, so cases
  // must read the gain away from a filter's nulls.
  return 20.0 * std::log10(std::abs(h));
}

using Designer = Result<Coefficients> (*)(FilterType, double, double, double, double) noexcept;

// Only two designers are compared; any other pointer is reported as web_audio_eq. A fourth
// designer needs its own line here or failures will carry the wrong name.
const char* name_of(Designer d) {
  if (d == &Coefficients::make) return "make";
  if (d == &Coefficients::rbj) return "rbj";
  return "web_audio_eq";
}

// Takes the rate before the frequency, as the designers do. A refusal is recorded as a failure but
// does not stop the test: the caller goes on with default coefficients, so later mismatches in the
// same test may only be echoes of the first message.
Coefficients design(Designer d, FilterType t, double rate, double f, double q, double g) {
  const Result<Coefficients> c = d(t, rate, f, q, g);
  EXPECT_TRUE(c.has_value()) << name_of(d) << " refused type " << int(t) << " at " << rate;
  return c.value_or(Coefficients{});
}

void expect_gain(const Coefficients& c, double rate, double hz, double expected_db, double tolerance,
                 const char* what) {
  const double g = gain_db(c, hz, rate);
  EXPECT_NEAR(g, expected_db, tolerance) << what << " at " << hz << " Hz, rate " << rate << ": " << g
                                         << " dB, expected " << expected_db;
}

}  // namespace

// Each case is designed at 1000 Hz for each rate and read at one frequency. Shelves reach half
// their dB gain at the corner, so -9 dB reads -4.5 there and the full -9 at the far end; a peak
// has its full gain at the corner and none at DC.
TEST(Biquad, DesignersHitTheirGainsAtTheCorner) {
  struct Case {
    Designer d;
    FilterType t;
    double q, gain;
    double at;  // where the gain is read: 1 at the corner, 0 at DC, 2 at Nyquist
    double expected_db;
    const char* what;
  };
  // 1/√2. With a linear Q the corner gain of a low- or high-pass is Q itself, so this one reads
  // 20·log10(0.7071) = -3.0103 dB, and a Q of 4 reads about +12.04 dB.
  constexpr double butterworth = 0.7071067811865476;
  const Case cases[] = {
      // Web Audio low- and high-pass take Q in dB: the corner gain is Q.
      {&Coefficients::make, FilterType::Lowpass, 0.0, 0.0, 1, 0.0, "make lowpass Q 0 dB"},
      {&Coefficients::make, FilterType::Lowpass, 6.0, 0.0, 1, 6.0, "make lowpass Q 6 dB"},
      {&Coefficients::make, FilterType::Highpass, 3.0, 0.0, 1, 3.0, "make highpass Q 3 dB"},
      {&Coefficients::make, FilterType::Bandpass, 2.0, 0.0, 1, 0.0, "make bandpass peak"},
      {&Coefficients::make, FilterType::Lowshelf, 1.0, 12.0, 1, 6.0, "make lowshelf corner"},
      {&Coefficients::make, FilterType::Lowshelf, 1.0, 12.0, 0, 12.0, "make lowshelf DC"},
      {&Coefficients::make, FilterType::Highshelf, 1.0, -9.0, 1, -4.5, "make highshelf corner"},
      {&Coefficients::make, FilterType::Highshelf, 1.0, -9.0, 2, -9.0, "make highshelf Nyquist"},
      {&Coefficients::make, FilterType::Peaking, 1.5, 6.0, 1, 6.0, "make peaking"},
      {&Coefficients::make, FilterType::Peaking, 1.5, 6.0, 0, 0.0, "make peaking DC"},
      // The cookbook takes Q linearly everywhere.
      {&Coefficients::rbj, FilterType::Lowpass, butterworth, 0.0, 1, -3.0102999566, "rbj lowpass"},
      {&Coefficients::rbj, FilterType::Highpass, butterworth, 0.0, 1, -3.0102999566, "rbj highpass"},
      {&Coefficients::rbj, FilterType::Lowpass, 4.0, 0.0, 1, 20.0 * std::log10(4.0), "rbj lowpass Q 4"},
      {&Coefficients::rbj, FilterType::Bandpass, 3.0, 0.0, 1, 0.0, "rbj bandpass peak"},
      {&Coefficients::rbj, FilterType::Lowshelf, butterworth, -10.0, 1, -5.0, "rbj lowshelf corner"},
      {&Coefficients::rbj, FilterType::Lowshelf, butterworth, -10.0, 0, -10.0, "rbj lowshelf DC"},
      {&Coefficients::rbj, FilterType::Highshelf, butterworth, 8.0, 1, 4.0, "rbj highshelf corner"},
      {&Coefficients::rbj, FilterType::Peaking, 2.0, -7.0, 1, -7.0, "rbj peaking"},
      {&Coefficients::web_audio_eq, FilterType::Lowshelf, 1.0, 12.0, 1, 6.0, "eq lowshelf corner"},
      {&Coefficients::web_audio_eq, FilterType::Lowshelf, 1.0, 12.0, 0, 12.0, "eq lowshelf DC"},
      {&Coefficients::web_audio_eq, FilterType::Highshelf, 1.0, -6.0, 1, -3.0, "eq highshelf corner"},
      {&Coefficients::web_audio_eq, FilterType::Highshelf, 1.0, -6.0, 2, -6.0, "eq highshelf Nyquist"},
      {&Coefficients::web_audio_eq, FilterType::Peaking, 0.7, 9.0, 1, 9.0, "eq peaking"},
  };
  constexpr double corner = 1000.0;
  for (const double rate : rates) {
    for (const Case& c : cases) {
      const Coefficients k = design(c.d, c.t, rate, corner, c.q, c.gain);
      // The selector is a double but holds only 0, 1 or 2, so comparing it exactly is sound. At
      // 44100 Hz a 2 reads the gain at 22050 Hz.
      const double hz = c.at == 1 ? corner : (c.at == 0 ? 0.0 : rate / 2.0);
      // Single-precision gain factors in web_audio_eq leave a few micro-decibels.
      expect_gain(k, rate, hz, c.expected_db, 1e-5, c.what);
    }
  }
}

TEST(Biquad, WebAudioShelvesHaveSlopeOne) {
  // Slope 1 is the cookbook's shelf with Q = 1/√2, so away from the limits the
  // two designers agree (the inputs here are exact in single precision).
  for (const double rate : rates) {
    for (const FilterType t : {FilterType::Lowshelf, FilterType::Highshelf}) {
      // The Q of 3 is there to be ignored: both Web Audio shelves must still match a cookbook
      // shelf designed with Q 0.7071.
      const Coefficients web = design(&Coefficients::make, t, rate, 1000.0, 3.0, 12.0);
      const Coefficients eq = design(&Coefficients::web_audio_eq, t, rate, 1000.0, 3.0, 12.0);
      const Coefficients cookbook = design(&Coefficients::rbj, t, rate, 1000.0, 0.7071067811865476, 12.0);
      // The last point follows the rate to stay just under Nyquist: 3600 Hz at a rate of 8000,
      // where the others are also below the 4000 Hz limit.
      for (const double hz : {50.0, 300.0, 2000.0, 0.45 * rate}) {
        EXPECT_NEAR(gain_db(web, hz, rate), gain_db(cookbook, hz, rate), 1e-9) << "make, " << hz << " Hz at " << rate;
        EXPECT_NEAR(gain_db(eq, hz, rate), gain_db(cookbook, hz, rate), 1e-5) << "eq, " << hz << " Hz at " << rate;
      }
    }
  }
}

TEST(Biquad, LowpassIsTheLowpassCaseOfMake) {
  for (const double rate : rates) {
    // The two take frequency and rate in opposite orders. The 9 dB handed to make must have no
    // effect on a low-pass, or the exact comparison fails.
    EXPECT_EQ(Coefficients::lowpass(1234.5, rate, 4.0).value(),
              Coefficients::make(FilterType::Lowpass, rate, 1234.5, 4.0, 9.0).value());
  }
}

// At these limits the filter shrinks to a plain gain: b0 carries it and the other four
// coefficients are zero. A low shelf with its corner at Nyquist covers the whole band and so
// applies its full gain, as does a high shelf at 0 Hz; with the corner at the opposite end each
// passes the signal unchanged.
TEST(Biquad, MakeLimitsAtZeroNyquistAndZeroQ) {
  const Coefficients pass{1, 0, 0, 0, 0};
  const Coefficients silent{0, 0, 0, 0, 0};
  const double gain = 6.0;
  // The linear gain, about 1.995 for 6 dB, held in b0. It is unrelated to the feedback coefficient
  // of the same name.
  const Coefficients a2{std::pow(10.0, gain / 20.0), 0, 0, 0, 0};
  struct Case {
    FilterType t;
    double f_over_rate;  // 0.5 = Nyquist; above it is clamped there
    double q;
    Coefficients expected;
  };
  const Case cases[] = {
      {FilterType::Lowpass, 0.5, 1.0, pass},      {FilterType::Highpass, 0.5, 1.0, silent},
      {FilterType::Bandpass, 0.5, 1.0, silent},   {FilterType::Lowshelf, 0.5, 1.0, a2},
      {FilterType::Highshelf, 0.5, 1.0, pass},    {FilterType::Peaking, 0.5, 1.0, pass},
      {FilterType::Highpass, 0.75, 1.0, silent},  {FilterType::Lowshelf, 3.0, 1.0, a2},
      {FilterType::Lowpass, 0.0, 1.0, silent},    {FilterType::Bandpass, 0.0, 1.0, silent},
      {FilterType::Highshelf, 0.0, 1.0, a2},      {FilterType::Highpass, 0.0, 1.0, pass},
      {FilterType::Lowshelf, 0.0, 1.0, pass},     {FilterType::Peaking, 0.0, 1.0, pass},
      {FilterType::Lowpass, -0.1, 1.0, silent},   {FilterType::Peaking, 0.1, 0.0, a2},
      {FilterType::Peaking, 0.1, -3.0, a2},       {FilterType::Bandpass, 0.1, 0.0, pass},
  };
  for (const double rate : rates) {
    for (const Case& c : cases) {
      // The frequency scales with the rate, so each case meets the same limit everywhere: 0.75 at
      // 48000 Hz asks for 36000 Hz, past the 24000 Hz Nyquist.
      const Coefficients k = design(&Coefficients::make, c.t, rate, c.f_over_rate * rate, c.q, gain);
      // Only b0 gets a tolerance, since it may come from a power of ten. The rest must be exactly
      // zero, which shows that no near-cancelling filter was designed instead.
      EXPECT_NEAR(k.b0, c.expected.b0, 1e-12) << "type " << int(c.t) << " at f/rate " << c.f_over_rate;
      EXPECT_EQ(k.b1, 0.0);
      EXPECT_EQ(k.b2, 0.0);
      EXPECT_EQ(k.a1, 0.0);
      EXPECT_EQ(k.a2, 0.0);
    }
  }
}

TEST(Biquad, MakeRoundsItsInputsToSinglePrecision) {
  // Floats near 1000 lie 2^-14 apart, so this rounds to about 1000.000122.
  const double f = 1000.0001;  // not a single-precision value
  const double q = 0.70710678;
  // The second call passes values already rounded and widened back to double. Exact equality
  // therefore holds when make does the same rounding itself. The rate is the same in both calls,
  // so nothing is shown about how it is rounded.
  EXPECT_EQ(Coefficients::make(FilterType::Peaking, 48000.0, f, q, 3.3).value(),
            Coefficients::make(FilterType::Peaking, 48000.0, static_cast<float>(f), static_cast<float>(q),
                               static_cast<float>(3.3))
                .value());
}

// Out-of-range values must give exactly the design of the bound they are clamped to: 1 Hz below,
// 0.49 of the rate above (3920 Hz at 8000) and 0.01 for Q. Three filter types stand for the rest.
TEST(Biquad, RbjClampsFrequencyAndQ) {
  for (const double rate : rates) {
    for (const FilterType t : {FilterType::Lowpass, FilterType::Bandpass, FilterType::Peaking}) {
      const auto at = [&](double f, double q) { return design(&Coefficients::rbj, t, rate, f, q, 3.0); };
      EXPECT_EQ(at(0.0, 1.0), at(1.0, 1.0)) << "0 Hz designs at 1 Hz";
      EXPECT_EQ(at(-50.0, 1.0), at(1.0, 1.0));
      EXPECT_EQ(at(0.6 * rate, 1.0), at(0.49 * rate, 1.0)) << "above 0.49·rate";
      EXPECT_EQ(at(1e300, 1.0), at(0.49 * rate, 1.0));
      EXPECT_EQ(at(500.0, 0.0), at(500.0, 0.01)) << "Q 0 designs with 0.01";
      EXPECT_EQ(at(500.0, -2.0), at(500.0, 0.01));
      // Shows that the Q floor is below 0.02; without this, a higher floor would pass the two
      // checks above.
      EXPECT_NE(at(500.0, 0.02), at(500.0, 0.01));
    }
  }
}

TEST(Biquad, WebAudioEqLimits) {
  const double gain = -8.0;
  // Repeats the designer's rounding step by step, with the exponent and then the exponential each
  // cut to single precision, because the results below are compared exactly. For -8 dB, a is about
  // 0.631 and a·a about 0.398.
  const auto a = static_cast<double>(
      static_cast<float>(std::exp(static_cast<double>(static_cast<float>(gain / 40.0 * std::numbers::ln10)))));
  const Coefficients pass{1, 0, 0, 0, 0};
  const Coefficients a2{a * a, 0, 0, 0, 0};
  for (const double rate : rates) {
    // Fixes the rate and the gain so that each line below shows only type, frequency and Q.
    const auto at = [&](FilterType t, double f, double q) {
      return design(&Coefficients::web_audio_eq, t, rate, f, q, gain);
    };
    // A corner at or below 0 Hz leaves the whole band above it, so the high shelf gives its full
    // gain and the low shelf none. From Nyquist up the two swap roles, while a peak at either end
    // has no effect.
    EXPECT_EQ(at(FilterType::Highshelf, 0.0, 1.0), a2);
    EXPECT_EQ(at(FilterType::Lowshelf, 0.0, 1.0), pass);
    EXPECT_EQ(at(FilterType::Peaking, -10.0, 1.0), pass);
    EXPECT_EQ(at(FilterType::Lowshelf, rate / 2.0, 1.0), a2);
    EXPECT_EQ(at(FilterType::Lowshelf, rate, 1.0), a2);
    EXPECT_EQ(at(FilterType::Highshelf, rate / 2.0, 1.0), pass);
    EXPECT_EQ(at(FilterType::Peaking, rate / 2.0, 1.0), pass);
    EXPECT_EQ(at(FilterType::Peaking, 1000.0, 0.0), a2);
    EXPECT_EQ(at(FilterType::Peaking, 1000.0, -1.0), a2);
    // Shelves ignore Q.
    EXPECT_EQ(at(FilterType::Lowshelf, 1000.0, 0.0), at(FilterType::Lowshelf, 1000.0, 5.0));
  }
  // A Q-of-zero peak is the plain gain 10^(gain/20), up to single-precision A.
  EXPECT_NEAR(a * a, std::pow(10.0, gain / 20.0), 1e-6);
}

// Each case is a call that must be refused, paired with the error it must return. The cases are
// gathered first and then run by one loop, so its messages must print every argument to tell them
// apart.
TEST(Biquad, Refusals) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // The largest float is about 3.4e38.
  constexpr double huge = 1e39;  // finite, but not as single precision
  struct Case {
    Designer d;
    FilterType t;
    double rate, f, q, g;
    Error expected;
  };
  const Designer all[] = {&Coefficients::make, &Coefficients::rbj, &Coefficients::web_audio_eq};
  std::vector<Case> cases;
  // These refusals are common to all three designers. In the overflow case the shelf's A is
  // 10^(20000/40) = 10^500, beyond the largest double of about 1.8e308, although the gain itself
  // is finite.
  for (const Designer d : all) {
    for (const double rate : {0.0, -48000.0, nan, inf}) {
      cases.push_back({d, FilterType::Peaking, rate, 1000.0, 1.0, 0.0, Error::InvalidSampleRate});
    }
    for (const double v : {nan, inf, -inf}) {
      cases.push_back({d, FilterType::Peaking, 48000.0, v, 1.0, 0.0, Error::InvalidParameter});
      cases.push_back({d, FilterType::Peaking, 48000.0, 1000.0, v, 0.0, Error::InvalidParameter});
      cases.push_back({d, FilterType::Peaking, 48000.0, 1000.0, 1.0, v, Error::InvalidParameter});
    }
    // A gain whose A overflows: the coefficients would not be finite.
    cases.push_back({d, FilterType::Lowshelf, 48000.0, 1000.0, 1.0, 20000.0, Error::InvalidParameter});
    // Codes beyond the six types.
    cases.push_back({d, static_cast<FilterType>(6), 48000.0, 1000.0, 1.0, 0.0, Error::InvalidParameter});
  }
  // Only the two designers that work from single-precision inputs refuse these; rbj is left out
  // because it accepts the same value, as checked after the loop.
  for (const Designer d : {&Coefficients::make, &Coefficients::web_audio_eq}) {
    cases.push_back({d, FilterType::Peaking, 48000.0, huge, 1.0, 0.0, Error::InvalidParameter});
    cases.push_back({d, FilterType::Peaking, 48000.0, 1000.0, huge, 0.0, Error::InvalidParameter});
    cases.push_back({d, FilterType::Peaking, 48000.0, 1000.0, 1.0, huge, Error::InvalidParameter});
  }
  // This designer handles shelves and peaks only, so the other types are refused even with
  // ordinary parameters.
  for (const FilterType t : {FilterType::Lowpass, FilterType::Highpass, FilterType::Bandpass}) {
    cases.push_back({&Coefficients::web_audio_eq, t, 48000.0, 1000.0, 1.0, 0.0, Error::InvalidParameter});
  }
  // A very negative Q in dB makes α infinite in the Web Audio low-pass.
  cases.push_back({&Coefficients::make, FilterType::Lowpass, 48000.0, 1000.0, -1e5, 0.0, Error::InvalidParameter});
  for (const Case& c : cases) {
    const Result<Coefficients> r = c.d(c.t, c.rate, c.f, c.q, c.g);
    // Fatal, unlike the check after it, so that error() is not read from a result that holds a
    // value.
    ASSERT_FALSE(r.has_value()) << name_of(c.d) << " type " << int(c.t) << " rate " << c.rate << " f " << c.f
                                << " q " << c.q << " g " << c.g;
    EXPECT_EQ(r.error(), c.expected) << name_of(c.d) << " type " << int(c.t) << " rate " << c.rate << " f "
                                     << c.f << " q " << c.q << " g " << c.g;
  }
  // The cookbook takes any finite f64 frequency and Q, even beyond single precision.
  EXPECT_TRUE(Coefficients::rbj(FilterType::Lowpass, 48000.0, huge, huge, 0.0).has_value());
  EXPECT_EQ(vorn_dsp::message(Error::InvalidSampleRate), "sample rate must be finite and positive");
  EXPECT_EQ(vorn_dsp::message(Error::InvalidParameter), "voice parameters must be finite");
}

TEST(Biquad, StepsInDirectFormOneAndKeepsStateAcrossNewCoefficients) {
  // Each output is b0·x + b1·x1 + b2·x2 - a1·y1 - a2·y2. The coefficients are binary fractions, so
  // the sums are exact and can be compared without a tolerance.
  Biquad s{Coefficients{0.5, 0.25, -0.125, -0.5, 0.25}};
  // Hand-worked response to 1, 2, 0, 0.
  EXPECT_EQ(s.process(1.0), 0.5);
  // 0.5·2 from the input, 0.25·1 from the previous input and 0.5·0.5 from the previous output; a1
  // is -0.5, so its feedback adds.
  EXPECT_EQ(s.process(2.0), 1.0 + 0.25 + 0.25);                       // 1.5
  EXPECT_EQ(s.process(0.0), 0.5 - 0.125 + 0.75 - 0.125);               // 1.0
  EXPECT_EQ(s.process(0.0), -0.25 + 0.5 - 0.375);                      // -0.125
  // The state is the last two inputs and the last two outputs, newest first: two zeros went in,
  // and 1.0 then -0.125 came out.
  EXPECT_EQ(s.x1, 0.0);
  EXPECT_EQ(s.x2, 0.0);
  EXPECT_EQ(s.y1, -0.125);
  EXPECT_EQ(s.y2, 1.0);
  // With a2 at -1 and zero input, the output is simply y2, so the 1.0 left by the old coefficients
  // must appear.
  s.coefficients = Coefficients{1.0, 0.0, 0.0, 0.0, -1.0};
  EXPECT_EQ(s.process(0.0), 1.0) << "y2 survives the new coefficients";
  // Without the clear the next output would be y2 again, now -0.125, so a zero shows that the
  // outputs were wiped.
  s.clear();
  EXPECT_EQ(s.process(0.0), 0.0);
}

TEST(Biquad, MeasuredSineGainMatchesTheDesign) {
  for (const double rate : rates) {
    const Coefficients c = design(&Coefficients::rbj, FilterType::Peaking, rate, 1000.0, 2.0, 6.0);
    Biquad s{c};
    double energy = 0.0;
    // A tenth of a second for the start-up transient to die away before measuring.
    const int settle = static_cast<int>(rate / 10.0);
    // The measured part is a hundredth of a second, ten cycles at 1000 Hz: 480 frames after 4800
    // at a rate of 48000. The input is computed in advance because the vector allocates and the
    // guarded loop must not.
    std::vector<double> input(static_cast<std::size_t>(settle + static_cast<int>(rate / 100.0)));
    for (std::size_t i = 0; i < input.size(); ++i) {
      input[i] = std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / rate);
    }
    VORN_EXPECT_NO_ALLOC({
      for (std::size_t i = 0; i < input.size(); ++i) {
        const double y = s.process(input[i]);
        if (static_cast<int>(i) >= settle) energy += y * y;
      }
    });
    // Ten whole cycles: the amplitude is √2 times the RMS.
    const double rms = std::sqrt(energy / static_cast<double>(input.size() - static_cast<std::size_t>(settle)));
    EXPECT_NEAR(20.0 * std::log10(rms * std::numbers::sqrt2), 6.0, 0.01) << "rate " << rate;
  }
}

TEST(Biquad, DesignersDoNotAllocate) {
  // Refused designs are covered too, since web_audio_eq fails for the first three types inside the
  // guard.
  VORN_EXPECT_NO_ALLOC({
    for (int i = 0; i < 6; ++i) {
      // Relies on the numbering of the types: 0 to 2 are the low-, high- and band-pass, 3 to 5 the
      // shelves and the peak. Reordering them breaks the i >= 3 check below.
      const auto t = static_cast<FilterType>(i);
      EXPECT_TRUE(Coefficients::make(t, 48000.0, 900.0, 1.0, 3.0).has_value());
      EXPECT_TRUE(Coefficients::rbj(t, 48000.0, 900.0, 1.0, 3.0).has_value());
      EXPECT_EQ(Coefficients::web_audio_eq(t, 48000.0, 900.0, 1.0, 3.0).has_value(), i >= 3);
    }
    Biquad b{Coefficients::rbj(FilterType::Peaking, 48000.0, 900.0, 8.0, 3.0).value()};
    EXPECT_GT(b.tail_frames(1e6), 0.0);
    EXPECT_TRUE(b.faint());
  });
}

// The estimate must lie beyond the last impulse-response frame that reaches 2^-15, and for the
// close cases not far beyond it.
TEST(Biquad, TailFramesBoundTheMeasuredImpulseResponse) {
  struct Case {
    Designer d;
    FilterType t;
    double f, q, g;
    bool close;  // a complex pair's envelope is tight; two real poles' residue sum need not be
    const char* what;
  };
  const Case cases[] = {
      {&Coefficients::rbj, FilterType::Lowpass, 1000.0, 0.7071067811865476, 0.0, true, "butterworth lowpass"},
      {&Coefficients::rbj, FilterType::Peaking, 2000.0, 12.0, 9.0, true, "narrow peak"},
      {&Coefficients::rbj, FilterType::Highpass, 60.0, 0.3, 0.0, false, "overdamped highpass (real poles)"},
      {&Coefficients::rbj, FilterType::Lowpass, 3000.0, 0.2, 0.0, false, "overdamped lowpass (real poles)"},
      {&Coefficients::make, FilterType::Lowpass, 500.0, 20.0, 0.0, true, "resonant web lowpass"},
      {&Coefficients::web_audio_eq, FilterType::Lowshelf, 150.0, 1.0, -12.0, true, "low shelf"},
  };
  for (const double rate : rates) {
    for (const Case& c : cases) {
      Biquad s{design(c.d, c.t, rate, c.f, c.q, c.g)};
      constexpr double limit = 1e7;
      const double estimate = s.tail_frames(limit);
      // An estimate equal to the limit would be a cap and not a measure, and would make the loop
      // below run for some twenty million frames.
      ASSERT_LT(estimate, limit) << c.what;
      // Run well past the estimate and find the last frame at or above 2^-15.
      const auto frames = static_cast<std::size_t>(estimate * 2.0) + 64;
      std::size_t last = 0;
      for (std::size_t n = 0; n < frames; ++n) {
        // Keeps overwriting the index, so that a response which dips and rises again is judged by
        // its last loud frame.
        if (std::fabs(s.process(n == 0 ? 1.0 : 0.0)) >= std::ldexp(1.0, -15)) last = n;
      }
      EXPECT_GT(estimate, static_cast<double>(last))
          << c.what << " at " << rate << ": estimate " << estimate << ", measured last frame " << last;
      if (!c.close) continue;
      // Allows a quarter over, plus eight frames for very short tails: a last frame of 100 admits
      // estimates below 133.
      EXPECT_LT(estimate, 1.25 * static_cast<double>(last) + 8.0)
          << c.what << " at " << rate << ": estimate " << estimate << ", measured last frame " << last;
    }
  }
}

TEST(Biquad, TailFramesFromPolesAndResidues) {
  // Poles ±0.5i: |N(p)| = |p²| = 0.25 over Im p = 0.5 gives u = 0.5, so
  // n = log2(0.5 / 2^-15) + 1 = 15.
  const auto tail = [](Coefficients c) { return Biquad{c}.tail_frames(1e6); };
  // The poles are the roots of z² + a1·z + a2. The larger modulus is 0.5 in all three sections, so
  // the response loses one bit per frame and the logarithm is directly a number of frames: here
  // 0.5 / 2^-15 = 2^14, giving 14 + 1.
  EXPECT_NEAR(tail({1, 0, 0, 0, 0.25}), 15.0, 1e-9);
  // Real poles 0.5 and 0.25: residues N(p)/(0.25) give u = 1 + 0.25, so
  // n = log2(1.25 / 2^-15) + 1.
  EXPECT_NEAR(tail({1, 0, 0, -0.75, 0.125}), 16.0 + std::log2(1.25), 1e-9);
  // Mirrored poles -0.5 and -0.25 decay alike.
  EXPECT_NEAR(tail({1, 0, 0, 0.75, 0.125}), 16.0 + std::log2(1.25), 1e-9);
}

// Sections that the pole formula cannot or need not handle. A response that does not decay gives
// the limit, and so does a double pole, where the residues would divide by a zero pole difference.
// Without feedback the tail ends at the last tap, frame 2, unless the limit is smaller. A zero
// numerator, or a response that starts below 2^-15, gives 0.
TEST(Biquad, TailFramesSpecialSections) {
  struct Case {
    Coefficients c;
    double limit, expected;
    const char* what;
  };
  const Case cases[] = {
      {{1, 0, 0, -1.8, 1.0}, 500.0, 500.0, "complex pair on the unit circle"},
      {{1, 0, 0, -1.8, 1.2}, 500.0, 500.0, "complex pair outside"},
      {{1, 0, 0, -2.5, 1.0}, 500.0, 500.0, "real poles 2 and 0.5"},
      {{1, 0, 0, -1.0, 0.0}, 500.0, 500.0, "real pole at 1"},
      {{1, 0.5, 0.25, 0, 0}, 500.0, 2.0, "three taps"},
      {{1, 0.5, 0.25, 0, 0}, 1.0, 1.0, "three taps under a smaller limit"},
      {{1, 0, 0, -1.0, 0.25}, 500.0, 500.0, "double real pole"},
      {{0, 0, 0, -1.0, 0.5}, 500.0, 0.0, "no numerator"},
      {{1, 0, 0, -1.999, 0.9995}, 100.0, 100.0, "long ring clamped to the limit"},
      {{1e-9, 0, 0, 0.0, 0.25}, 500.0, 0.0, "quiet from the start"},
  };
  for (const Case& c : cases) {
    const Biquad s{c.c};
    EXPECT_EQ(s.tail_frames(c.limit), c.expected) << c.what;
  }
}

TEST(Biquad, FaintOnlyOnceInputsAreZeroAndOutputsBelowTheFloor) {
  Biquad fir{Coefficients{1, 0, 0, 0, 0}};
  EXPECT_TRUE(fir.faint()) << "new sections are at rest";
  // The output equals the input here, so the impulse sits in both histories and needs two zero
  // frames to leave them.
  fir.process(1.0);
  EXPECT_FALSE(fir.faint());
  fir.process(0.0);
  EXPECT_FALSE(fir.faint()) << "x2 still holds the impulse";
  fir.process(0.0);
  EXPECT_TRUE(fir.faint());

  // A decaying pole at 0.5: outputs fall by half each frame.
  Biquad s{Coefficients{1, 0, 0, -0.5, 0}};
  s.process(1.0);
  int frames = 0;
  // The cap keeps a section that never turns faint from hanging the test; the frame count below
  // would then fail.
  while (!s.faint() && frames < 1000) {
    s.process(0.0);
    ++frames;
  }
  EXPECT_LT(std::fabs(s.y1), 1e-60);
  EXPECT_LT(std::fabs(s.y2), 1e-60);
  // y2 is the older and so the larger of the two, hence the last to pass the floor. Doubling it
  // gives its value one frame earlier, which must still have been at or above the floor.
  EXPECT_GE(std::fabs(s.y2) * 2.0, 1e-60) << "faint at the first frame both outputs are below 1e-60";
  EXPECT_EQ(frames, 201);  // y2 = 0.5^200 < 1e-60 <= 0.5^199

  // A negative zero input counts as zero; a tiny non-zero one does not.
  Biquad t{Coefficients{1, 0, 0, 0, 0}};
  t.process(-0.0);
  t.process(-0.0);
  EXPECT_TRUE(t.faint());
  // Far below the 1e-60 floor, but that floor applies to outputs alone: a stored input must be
  // exactly zero.
  t.process(1e-300);
  EXPECT_FALSE(t.faint());
}
