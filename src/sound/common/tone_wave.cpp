// SPDX-License-Identifier: MIT
#include "tone_wave.h"

#include <cmath>
#include <vector>

namespace {
struct kept_tone {
    uint16_t frequency_hz;
    uint32_t frames;
    uint32_t rate_hz;
    uint32_t channels;
    std::vector<int16_t> samples;
};
}

// Written and read by tone_wave; cleared by tone_wave_forget. One cycle has
// 36 tones, so a list is searched in no time.
static std::vector<kept_tone> kept_tones;

// Each tone's RMS while it sounds, in dB of a full-scale square's.
static const double level_dbfs = -25.0;

static std::vector<int16_t> synthesise(uint16_t frequency_hz, uint32_t frames, uint32_t rate_hz, uint32_t channels)
{
    const double pi = 3.14159265358979323846;
    const double nyquist_hz = rate_hz / 2.0;
    std::vector<double> wave(frames, 0.0);
    // Only the odd harmonics below half the rate: nothing folds back as an alias.
    // Each harmonic is a phasor turned by one step a sample, four multiplies
    // where sin() costs far more: a 100 Hz tone has 239 harmonics, and it
    // is made while the stream plays. Set afresh from sin() every 256
    // samples, the phasor's rounding error stays far below one 16-bit step.
    for (uint32_t k = 1; frequency_hz > 0 && k * double(frequency_hz) < nyquist_hz; k += 2) {
        const double step = 2.0 * pi * k * frequency_hz / rate_hz;
        const double step_cos = std::cos(step), step_sin = std::sin(step);
        double re = 1.0, im = 0.0;  // cos and sin of step * i
        for (uint32_t i = 0; i < frames; ++i) {
            if (i % 256 == 0) {
                re = std::cos(step * i);
                im = std::sin(step * i);
            }
            wave[i] += im / k;
            const double next_re = re * step_cos - im * step_sin;
            im = re * step_sin + im * step_cos;
            re = next_re;
        }
    }
    // Every tone equally loud, at a level a person leaves on all day: the
    // peak (the square's overshoot, 2 to 4 dB above its RMS) stays far from
    // full scale.
    double power = 0.0;
    for (double v : wave)
        power += v * v;
    const double rms = frames > 0 ? std::sqrt(power / frames) : 0.0;
    const double scale = rms > 0.0 ? std::pow(10.0, level_dbfs / 20) * 32767.0 / rms : 0.0;

    // Raised-cosine fades of 1 ms (shorter for very short tones) at both ends.
    const uint32_t fade = std::min<uint32_t>(rate_hz / 1000, frames / 2);
    std::vector<int16_t> samples(size_t(frames) * channels);
    for (uint32_t i = 0; i < frames; ++i) {
        double gain = scale;
        const uint32_t edge = std::min(i, frames - 1 - i);
        if (edge < fade)
            gain *= 0.5 - 0.5 * std::cos(pi * (edge + 0.5) / fade);
        const auto value = static_cast<int16_t>(std::lrint(wave[i] * gain));
        for (uint32_t c = 0; c < channels; ++c)
            samples[size_t(i) * channels + c] = value;
    }
    return samples;
}

const int16_t *tone_wave(uint16_t frequency_hz, uint32_t frames, uint32_t rate_hz, uint32_t channels)
{
    for (const kept_tone &t : kept_tones)
        if (t.frequency_hz == frequency_hz && t.frames == frames && t.rate_hz == rate_hz && t.channels == channels)
            return t.samples.data();
    kept_tones.push_back({frequency_hz, frames, rate_hz, channels, synthesise(frequency_hz, frames, rate_hz, channels)});
    return kept_tones.back().samples.data();
}

void tone_wave_forget()
{
    kept_tones.clear();
}
