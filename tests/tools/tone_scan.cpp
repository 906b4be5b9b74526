// SPDX-License-Identifier: MIT
// Finds the tones in a recording (raw signed 16-bit little-endian mono) and
// checks them against the chord pattern: frequencies in order, tone and rest
// lengths, cycle length, alias products, and any long silences.
//
//   tone_scan [--rate HZ] [--cycles N] [--gaps N] [--min-gap-ms MS] [--list] FILE
//
// Prints a summary line of figures; exits 1 with a reason when a check fails.

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One cycle as heard, in whole hertz.
const double cycle_hz[36] = {
    100, 126, 150, 200, 252, 300, 400, 504, 599, 800, 1008, 1199, 1600, 2016, 2397, 3200, 4032, 4795,
    6400, 5382, 4271, 3200, 2691, 2136, 1600, 1345, 1068, 800, 673, 534, 400, 336, 267, 200, 168, 133,
};

const double tone_ms = 50.0, rest_ms = 20.0, cycle_s = 2.520;
const double length_tolerance_ms = 2.0;
const double cycle_tolerance = 0.001;
const double long_gap_ms = 100.0;  // a silence longer than this is a stall, not a rest
const double alias_limit_db = -40.0;
const double alias_from_hz = 3000.0;

struct tone {
    size_t start, end;  // samples, end exclusive
    double frequency_hz;
    double alias_db;  // strongest component that is not an odd harmonic, relative to the fundamental
};

int rate_hz = 48000;

double ms(size_t samples) { return samples * 1000.0 / rate_hz; }

// Sound is any sample louder than the threshold; dips shorter than a few ms
// (a square wave's zero crossings) belong to the tone around them.
std::vector<tone> find_tones(const std::vector<int16_t> &x)
{
    const int threshold = 400;
    const size_t bridge = size_t(rate_hz) * 5 / 1000;
    std::vector<tone> tones;
    bool in_tone = false;
    size_t start = 0, last = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        if (std::abs(int(x[i])) <= threshold)
            continue;
        if (in_tone && i - last > bridge) {
            tones.push_back({start, last + 1, 0, 0});
            in_tone = false;
        }
        if (!in_tone) {
            start = i;
            in_tone = true;
        }
        last = i;
    }
    if (in_tone)
        tones.push_back({start, last + 1, 0, 0});
    return tones;
}

// Blackman-Harris window (side lobes below -92 dB) and heavy zero padding,
// then a parabola through the peak's log magnitudes.
void measure(const std::vector<int16_t> &x, tone &t)
{
    static const int n = 1 << 18;
    static double *in = fftw_alloc_real(n);
    static fftw_complex *out = fftw_alloc_complex(n / 2 + 1);
    static fftw_plan plan = fftw_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);

    const size_t edge = size_t(rate_hz) * 2 / 1000;  // leave the fades out
    const size_t a = t.start + edge, b = t.end > a + edge ? t.end - edge : a;
    const size_t len = std::min<size_t>(b - a, n);
    std::fill(in, in + n, 0.0);
    if (len < 16) {
        t.frequency_hz = 0;
        return;
    }
    const double pi = 3.14159265358979323846;
    for (size_t i = 0; i < len; ++i) {
        const double p = 2 * pi * i / (len - 1);
        const double w = 0.35875 - 0.48829 * cos(p) + 0.14128 * cos(2 * p) - 0.01168 * cos(3 * p);
        in[i] = x[a + i] * w;
    }
    fftw_execute(plan);
    const double bin_hz = double(rate_hz) / n;
    std::vector<double> mag(n / 2 + 1);
    for (int k = 0; k <= n / 2; ++k)
        mag[k] = std::hypot(out[k][0], out[k][1]);
    const int lowest = int(40.0 / bin_hz);
    int peak = lowest;
    for (int k = lowest; k < n / 2; ++k)
        if (mag[k] > mag[peak])
            peak = k;
    const double l = log(mag[peak - 1] + 1e-12), c = log(mag[peak] + 1e-12), r = log(mag[peak + 1] + 1e-12);
    const double shift = 0.5 * (l - r) / (l - 2 * c + r);
    t.frequency_hz = (peak + shift) * bin_hz;

    // Everything but the odd harmonics (and their main lobes) counts as alias.
    const double lobe_hz = 150.0 + 4.0 * rate_hz / double(len);
    double other = 0;
    for (int k = lowest; k < n / 2; ++k) {
        const double f = k * bin_hz;
        const double h = std::round((f / t.frequency_hz - 1) / 2) * 2 + 1;
        if (h >= 1 && std::fabs(f - h * t.frequency_hz) < lobe_hz)
            continue;
        if (f < t.frequency_hz - lobe_hz || f > t.frequency_hz + lobe_hz)
            other = std::max(other, mag[k]);
    }
    t.alias_db = 20 * log10((other + 1e-12) / mag[peak]);
}

bool near_hz(double measured, double expected)
{
    return std::fabs(measured - expected) <= std::max(1.0, expected * 0.002);
}

int fail(const char *what, size_t index, const std::vector<tone> &tones)
{
    const tone &t = tones[index];
    fprintf(stderr, "tone_scan: %s at tone %zu (%.1f ms into the recording, %.2f Hz, %.2f ms long)\n", what, index,
            ms(t.start), t.frequency_hz, ms(t.end - t.start));
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    int want_cycles = 3, want_gaps = 0;
    double min_gap_ms = 0;
    bool list = false;
    const char *path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rate" && i + 1 < argc)
            rate_hz = atoi(argv[++i]);
        else if (arg == "--cycles" && i + 1 < argc)
            want_cycles = atoi(argv[++i]);
        else if (arg == "--gaps" && i + 1 < argc)
            want_gaps = atoi(argv[++i]);
        else if (arg == "--min-gap-ms" && i + 1 < argc)
            min_gap_ms = atof(argv[++i]);
        else if (arg == "--list")
            list = true;
        else
            path = argv[i];
    }
    if (!path) {
        fprintf(stderr, "usage: tone_scan [--rate HZ] [--cycles N] [--gaps N] [--min-gap-ms MS] [--list] FILE\n");
        return 2;
    }
    FILE *f = fopen(path, "rb");
    if (!f) {
        perror(path);
        return 2;
    }
    std::vector<int16_t> x;
    int16_t buf[4096];
    size_t got;
    while ((got = fread(buf, sizeof buf[0], 4096, f)) > 0)
        x.insert(x.end(), buf, buf + got);
    fclose(f);

    std::vector<tone> tones = find_tones(x);
    for (tone &t : tones)
        measure(x, t);
    if (list)
        for (size_t i = 0; i < tones.size(); ++i)
            printf("%zu\t%.2f ms\t%.2f ms\t%.2f Hz\t%.1f dB\n", i, ms(tones[i].start), ms(tones[i].end - tones[i].start),
                   tones[i].frequency_hz, tones[i].alias_db);

    // The program was ended mid-tone, most likely: the last tone is not judged.
    if (!tones.empty())
        tones.pop_back();
    size_t first = 0;
    while (first < tones.size() && !near_hz(tones[first].frequency_hz, cycle_hz[0]))
        ++first;
    if (first == tones.size()) {
        fprintf(stderr, "tone_scan: no cycle start (100 Hz) among %zu tones\n", tones.size());
        return 1;
    }

    double tone_min = 1e9, tone_max = 0, rest_min = 1e9, rest_max = 0, cycle_min = 1e9, cycle_max = 0;
    double alias_max = -1e9, gap_min = 1e9, gap_max = 0;
    int gaps = 0, cycles = 0;
    size_t position = 0;        // index in the cycle of the tone expected next
    size_t cycle_start = first; // tone that began the current cycle
    bool cycle_has_gap = false;
    for (size_t i = first; i < tones.size(); ++i) {
        const tone &t = tones[i];
        if (!near_hz(t.frequency_hz, cycle_hz[position]))
            return fail("out of pattern", i, tones);
        const double length_ms = ms(t.end - t.start);
        const bool gap_before = i > first && ms(t.start - tones[i - 1].end) > long_gap_ms;
        const bool gap_after = i + 1 < tones.size() && ms(tones[i + 1].start - t.end) > long_gap_ms;
        // A tone cut by a stall goes on after it: the two pieces are one tone.
        const bool continues = gap_after && length_ms < tone_ms - length_tolerance_ms &&
                               near_hz(tones[i + 1].frequency_hz, t.frequency_hz);
        if (!gap_before && !gap_after) {
            if (std::fabs(length_ms - tone_ms) > length_tolerance_ms)
                return fail("tone length", i, tones);
            tone_min = std::min(tone_min, length_ms);
            tone_max = std::max(tone_max, length_ms);
        }
        if (cycle_hz[position] >= alias_from_hz && length_ms > tone_ms / 2) {
            if (t.alias_db > alias_limit_db)
                return fail("alias products", i, tones);
            alias_max = std::max(alias_max, t.alias_db);
        }
        if (i + 1 < tones.size()) {
            const double silence_ms = ms(tones[i + 1].start - t.end);
            if (silence_ms > long_gap_ms) {
                ++gaps;
                cycle_has_gap = true;
                gap_min = std::min(gap_min, silence_ms);
                gap_max = std::max(gap_max, silence_ms);
                if (silence_ms < min_gap_ms)
                    return fail("silence too short", i, tones);
            } else {
                if (std::fabs(silence_ms - rest_ms) > length_tolerance_ms)
                    return fail("rest length", i, tones);
                rest_min = std::min(rest_min, silence_ms);
                rest_max = std::max(rest_max, silence_ms);
            }
        }
        if (continues)
            continue;
        if (++position == 36) {
            position = 0;
            if (i + 1 < tones.size()) {
                ++cycles;
                const double length_s = ms(tones[i + 1].start - tones[cycle_start].start) / 1000.0;
                if (!cycle_has_gap) {
                    if (std::fabs(length_s / cycle_s - 1) > cycle_tolerance)
                        return fail("cycle length", i + 1, tones);
                    cycle_min = std::min(cycle_min, length_s);
                    cycle_max = std::max(cycle_max, length_s);
                }
                cycle_start = i + 1;
                cycle_has_gap = false;
            }
        }
    }
    printf("tones %zu cycles %d tone_ms %.2f..%.2f rest_ms %.2f..%.2f cycle_s %.5f..%.5f alias_db_max %.1f gaps %d",
           tones.size() - first, cycles, tone_min, tone_max, rest_min, rest_max, cycle_min, cycle_max, alias_max, gaps);
    if (gaps)
        printf(" gap_ms %.1f..%.1f", gap_min, gap_max);
    printf("\n");
    if (cycles < want_cycles) {
        fprintf(stderr, "tone_scan: %d whole cycles, wanted %d\n", cycles, want_cycles);
        return 1;
    }
    if (gaps != want_gaps) {
        fprintf(stderr, "tone_scan: %d long silences, wanted %d\n", gaps, want_gaps);
        return 1;
    }
    return 0;
}
