// SPDX-License-Identifier: MIT
// The samples every stream output plays: level, harmonic content, aliases
// and edges, measured on the samples themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tone_wave.h"

namespace {

const double pi = 3.14159265358979323846;

struct tone_case {
    const char *name;
    uint16_t hz;
    uint32_t rate_hz;
};

// The highest tones of the pattern, where a harmonic above half the rate
// would fold back, and a low one with hundreds of harmonics; at both rates
// the outputs ask for.
const tone_case tones[] = {
    {"Tone6400At48k", 6400, 48000}, {"Tone4271At48k", 4271, 48000}, {"Tone1008At48k", 1008, 48000},
    {"Tone6400At44k1", 6400, 44100}, {"Tone133At44k1", 133, 44100},
};

// 50 ms, as the pattern's tones.
uint32_t frames_of(const tone_case &c)
{
    return c.rate_hz / 20;
}

// The samples of a tone FRAMES long between its 1 ms fades.
std::vector<double> body(const tone_case &c, uint32_t frames)
{
    const uint32_t fade = c.rate_hz / 1000;
    const int16_t *s = tone_wave(c.hz, frames, c.rate_hz, 1);
    return std::vector<double>(s + fade, s + frames - fade);
}

// Amplitude of the component at hz, Hann-windowed so that the tone's own
// harmonics do not leak into a bin far from them.
double amplitude(const std::vector<double> &x, double hz, uint32_t rate_hz)
{
    double re = 0, im = 0, window_sum = 0;
    const size_t n = x.size();
    for (size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * pi * double(i) / double(n - 1));
        re += w * x[i] * std::cos(2 * pi * hz * double(i) / rate_hz);
        im -= w * x[i] * std::sin(2 * pi * hz * double(i) / rate_hz);
        window_sum += w;
    }
    return 2 * std::hypot(re, im) / window_sum;
}

double db(double ratio)
{
    return 20 * std::log10(ratio);
}

class ToneWave : public ::testing::TestWithParam<tone_case> {};

// As loud as a desktop's event sounds and no louder, whatever the pitch; the
// peak far from full scale. 0 dBFS is the RMS of a full-scale square.
TEST_P(ToneWave, SoundsAtMinus25DbfsRmsWithRoomToFullScale)
{
    const std::vector<double> x = body(GetParam(), frames_of(GetParam()));
    double power = 0, peak = 0;
    for (double v : x) {
        power += v * v;
        peak = std::max(peak, std::fabs(v));
    }
    EXPECT_NEAR(db(std::sqrt(power / double(x.size())) / 32767), -25.0, 0.2);
    EXPECT_LT(db(peak / 32767), -18.0);
}

// A square wave's odd harmonics at 1/k of the fundamental, no even ones, and
// nothing where a harmonic above half the rate would fold back to. Half a
// second of the tone, so that a low tone's bins lie far enough apart.
TEST_P(ToneWave, HasTheSquaresHarmonicsAndNoAlias)
{
    const tone_case c = GetParam();
    const std::vector<double> x = body(c, c.rate_hz / 2);
    const double nyquist_hz = c.rate_hz / 2.0;
    const double fundamental = amplitude(x, c.hz, c.rate_hz);
    if (3.0 * c.hz < nyquist_hz) {
        EXPECT_NEAR(db(amplitude(x, 3.0 * c.hz, c.rate_hz) / fundamental), db(1.0 / 3), 0.3);
    }
    EXPECT_LT(db(amplitude(x, 2.0 * c.hz, c.rate_hz) / fundamental), -80);
    // The first harmonic above half the rate, and where it would land.
    uint32_t k = 1;
    while (k * double(c.hz) < nyquist_hz)
        k += 2;
    const double alias_hz = c.rate_hz - k * double(c.hz);
    ASSERT_GT(alias_hz, 0);
    const double in_harmonics = alias_hz / c.hz;
    ASSERT_GT(std::fabs(in_harmonics - std::round(in_harmonics)), 0.05) << "the alias falls on a harmonic";
    EXPECT_LT(db(amplitude(x, alias_hz, c.rate_hz) / fundamental), -80) << "at " << alias_hz << " Hz";
}

// The tone rises from and falls to silence over about 1 ms, with no step
// larger than the wave's own: no click at either edge.
TEST_P(ToneWave, FadesInAndOutWithoutAClick)
{
    const tone_case c = GetParam();
    const uint32_t frames = frames_of(c), fade = c.rate_hz / 1000;
    const int16_t *s = tone_wave(c.hz, frames, c.rate_hz, 1);
    int peak = 0, body_step = 0, edge_step = 0;
    for (uint32_t i = 1; i < frames; ++i) {
        const int step = std::abs(s[i] - s[i - 1]);
        const bool at_edge = i <= fade || i >= frames - fade;
        (at_edge ? edge_step : body_step) = std::max(at_edge ? edge_step : body_step, step);
        peak = std::max(peak, std::abs(int(s[i])));
    }
    EXPECT_LE(std::abs(int(s[0])), peak / 50);
    EXPECT_LE(std::abs(int(s[frames - 1])), peak / 50);
    EXPECT_LE(edge_step, body_step);
    // Full level within 1 ms: the fade is not longer than it should be.
    int first_ms_peak = 0;
    for (uint32_t i = fade; i < 2 * fade; ++i)
        first_ms_peak = std::max(first_ms_peak, std::abs(int(s[i])));
    EXPECT_GT(first_ms_peak, peak * 8 / 10);
}

INSTANTIATE_TEST_SUITE_P(Pattern, ToneWave, ::testing::ValuesIn(tones),
                         [](const ::testing::TestParamInfo<tone_case> &i) { return std::string(i.param.name); });

TEST(ToneWaveChannels, EveryChannelOfAFrameHoldsTheSameSample)
{
    const uint32_t frames = 2400;
    const int16_t *mono = tone_wave(800, frames, 48000, 1);
    const int16_t *stereo = tone_wave(800, frames, 48000, 2);
    for (uint32_t i = 0; i < frames; ++i) {
        ASSERT_EQ(stereo[2 * i], mono[i]) << "frame " << i;
        ASSERT_EQ(stereo[2 * i + 1], mono[i]) << "frame " << i;
    }
}

// A tone with no harmonic below half the rate cannot be played without an
// alias: it is silence.
TEST(ToneWaveRange, AToneAboveHalfTheRateIsSilence)
{
    const int16_t *s = tone_wave(30000, 2400, 48000, 1);
    EXPECT_TRUE(std::all_of(s, s + 2400, [](int16_t v) { return v == 0; }));
    const int16_t *audible = tone_wave(23000, 2400, 48000, 1);
    EXPECT_FALSE(std::all_of(audible, audible + 2400, [](int16_t v) { return v == 0; }));
}

}  // namespace
