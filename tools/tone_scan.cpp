// SPDX-License-Identifier: MIT
// Finds the tones in a recording (raw signed 16-bit little-endian mono) and
// checks them against the chord pattern: frequencies in order, tone and rest
// lengths, dropouts inside tones, cycle length, alias products, and any long
// silences. A tone cut by a long silence (a stopped player) goes on after it.
//
//   tone_scan [--rate HZ] [--cycles N] [--gaps N] [--min-gap-ms MS] [--stall-ms MS] [--from-ms MS]
//             [--to-ms MS] [--rms-db LOW HIGH] [--list] [--onsets] [--pace] FILE
//
// --rms-db checks that every whole tone's RMS while it sounds (its fades left
// out) lies between LOW and HIGH dBFS; the summary gives their range anyway.
// --from-ms/--to-ms judge only the tones whose onset lies in that stretch of
// the recording, from the first cycle start (100 Hz) in it. --list prints
// every piece of sound found (index, onset ms, length ms, Hz, alias dB,
// longest dip ms, RMS dBFS); --onsets one line a tone ("onset", index, onset ms, end
// ms, Hz, place in the cycle); --pace a line of pace figures over the
// tones judged, printed before any check. --stall-ms is how long a silence
// must be to be a stall (a stopped player) rather than a fault, pattern.txt's
// stall_ms (100 ms) unless told; a stretch with no stop in it may set it
// beyond its own length, so that every interval counts in the pace.
// Prints a summary line of figures; exits 1 with a reason when a check fails,
// 2 on bad use.

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "pattern_figures.h"

namespace {

// The pattern and the limits of its tones' and rests' lengths come from
// pattern.txt (pattern_figures.h); the rest of the judging is this tool's own.
const size_t cycle_tones = std::size(pattern_cycle_hz);
const double cycle_s = cycle_tones * (pattern_tone_ms + pattern_rest_ms) / 1000;
const double cycle_tolerance = 0.001;
const double extra_silence_ms = pattern_rest_ms + 5.0;  // counted by --pace: longer than a rest should be
const double alias_limit_db = -40.0;
const double alias_from_hz = 250.0;  // below, the main lobes of the odd harmonics cover the spectrum
// The measurement is good to about 0.03 Hz over a whole tone; this leaves room.
const double pitch_tolerance_hz = 0.1, pitch_tolerance = 0.0002;
const double edge_ms = 2.0;  // left out of the pitch measurement at each end: the fades

struct tone {
    size_t start, end;  // samples, end exclusive
    size_t longest_dip;  // samples: the longest quiet stretch between start and end
    double frequency_hz;
    double alias_db;  // strongest component that is not an odd harmonic, relative to the fundamental
    double rms_db;    // RMS while it sounds, fades left out, in dB of full scale
};

// A tone as heard: one piece of sound, or the pieces of a tone cut by a stall or a dropout.
struct heard {
    size_t first, last;  // indexes of its pieces, inclusive
    size_t position;     // its place in the cycle
};

int rate_hz = 48000;        // set from the options, read by every routine below
double long_gap_ms = pattern_stall_ms;  // the same: a silence longer than this is a stall, not a rest

double ms(size_t samples) { return samples * 1000.0 / rate_hz; }

// Sound is any sample louder than the threshold; dips shorter than a few ms
// (a square wave's zero crossings) belong to the tone around them.
// A dip bridged so is kept as the tone's longest_dip, for the dropout check.
std::vector<tone> find_tones(const std::vector<int16_t> &x)
{
    // About 5 % of a tone's peak, so that its edges are where its fades begin.
    const int threshold = 100;
    const size_t bridge = size_t(rate_hz) * 5 / 1000;
    std::vector<tone> tones;
    bool in_tone = false;
    size_t start = 0, last = 0, dip = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        if (std::abs(int(x[i])) <= threshold)
            continue;
        if (in_tone && i - last > bridge) {
            tones.push_back({start, last + 1, dip, 0, 0, 0});
            in_tone = false;
        }
        if (in_tone)
            dip = std::max(dip, i - last - 1);
        else {
            start = i;
            dip = 0;
            in_tone = true;
        }
        last = i;
    }
    if (in_tone)
        tones.push_back({start, last + 1, dip, 0, 0, 0});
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

    const size_t edge = size_t(edge_ms * rate_hz / 1000);
    const size_t a = t.start + edge, b = t.end > a + edge ? t.end - edge : a;
    const size_t len = std::min<size_t>(b - a, n);
    std::fill(in, in + n, 0.0);
    if (len < 16) {
        t.frequency_hz = 0;
        t.rms_db = -200;
        return;
    }
    double power = 0;
    for (size_t i = 0; i < len; ++i)
        power += double(x[a + i]) * x[a + i];
    t.rms_db = 10 * log10(power / len / (32768.0 * 32768.0) + 1e-20);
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

double length_ms(const tone &t) { return ms(t.end - t.start); }

// The pitch of a piece can be judged when its measured stretch holds two
// periods; its resolution falls as that stretch shortens (a piece cut by a stall).
bool judged(const tone &t, double expected_hz)
{
    return (length_ms(t) - 2 * edge_ms) * expected_hz >= 2 * 1000.0;
}

bool near_hz(const tone &t, double expected_hz)
{
    const double window_ms = length_ms(t) - 2 * edge_ms, whole_ms = pattern_tone_ms - 2 * edge_ms;
    const double tolerance_hz =
        (pitch_tolerance_hz + expected_hz * pitch_tolerance) * std::max(1.0, whole_ms / window_ms);
    return std::fabs(t.frequency_hz - expected_hz) <= tolerance_hz;
}

// The next piece belongs to the tone heard so far when it has the tone's pitch
// (or is too short to judge) and either the tone so far is short or the two
// add up to one tone: a stall (a stopped player) or a dropout cut it. A player
// may also play the whole tone again after a stall. The checks still judge
// each piece and the silence between.
bool goes_on(const std::vector<tone> &tones, const heard &h, double expected_hz)
{
    const tone &next = tones[h.last + 1];
    double so_far_ms = 0;
    for (size_t i = h.first; i <= h.last; ++i)
        so_far_ms += length_ms(tones[i]);
    const bool short_so_far = so_far_ms < pattern_tone_ms - pattern_length_tolerance_ms;
    const bool adds_up = std::fabs(so_far_ms + length_ms(next) - pattern_tone_ms) <= pattern_length_tolerance_ms;
    return (short_so_far || adds_up) && (!judged(next, expected_hz) || near_hz(next, expected_hz));
}

int fail(const char *what, size_t index, const std::vector<tone> &tones)
{
    const tone &t = tones[index];
    fprintf(stderr, "tone_scan: %s at tone %zu (%.1f ms into the recording, %.2f Hz, %.2f ms long)\n", what, index,
            ms(t.start), t.frequency_hz, length_ms(t));
    return 1;
}

double percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const double i = (v.size() - 1) * q;
    const size_t lo = size_t(i), hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (i - double(lo));
}

// Onset to onset between tones with no stall between them: how far from 70 ms
// each is, and a cycle of 36 such intervals on average; silences longer than a
// rest should be, and dropouts (silences inside a tone that are not stalls).
void print_pace(const std::vector<tone> &tones, const std::vector<heard> &heard_tones)
{
    std::vector<double> deviation_ms;
    double sum_ms = 0;
    for (size_t k = 0; k + 1 < heard_tones.size(); ++k) {
        const heard &a = heard_tones[k], &b = heard_tones[k + 1];
        bool stall = false;
        for (size_t i = a.first; i < b.first; ++i)
            stall = stall || ms(tones[i + 1].start - tones[i].end) > long_gap_ms;
        if (stall)
            continue;
        const double interval_ms = ms(tones[b.first].start - tones[a.first].start);
        sum_ms += interval_ms;
        deviation_ms.push_back(std::fabs(interval_ms - (pattern_tone_ms + pattern_rest_ms)));
    }
    int extra = 0, dropouts = 0;
    if (!heard_tones.empty())
        for (size_t i = heard_tones.front().first; i < heard_tones.back().last; ++i)
            extra += ms(tones[i + 1].start - tones[i].end) > extra_silence_ms;
    for (const heard &h : heard_tones)
        for (size_t i = h.first; i <= h.last; ++i) {
            dropouts += ms(tones[i].longest_dip) >= pattern_dropout_ms;
            dropouts += i < h.last && ms(tones[i + 1].start - tones[i].end) <= long_gap_ms;
        }
    const double cycle = deviation_ms.empty() ? 0 : cycle_tones * sum_ms / deviation_ms.size() / 1000;
    printf("pace tones=%zu intervals=%zu cycle_s=%.6f cycle_ratio=%.6f onset_dev_median_ms=%.3f "
           "onset_dev_p99_ms=%.3f onset_dev_max_ms=%.3f silences_over_%.0fms=%d dropouts=%d\n",
           heard_tones.size(), deviation_ms.size(), cycle, cycle / cycle_s, percentile(deviation_ms, 0.5),
           percentile(deviation_ms, 0.99), percentile(deviation_ms, 1.0), extra_silence_ms, extra, dropouts);
}

}  // namespace

int main(int argc, char **argv)
{
    int want_cycles = 3, want_gaps = 0;
    double min_gap_ms = 0, from_ms = 0, to_ms = 1e300, rms_low_db = -1e9, rms_high_db = 1e9;
    bool list = false, onsets = false, pace = false;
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
        else if (arg == "--stall-ms" && i + 1 < argc)
            long_gap_ms = atof(argv[++i]);
        else if (arg == "--from-ms" && i + 1 < argc)
            from_ms = atof(argv[++i]);
        else if (arg == "--to-ms" && i + 1 < argc)
            to_ms = atof(argv[++i]);
        else if (arg == "--rms-db" && i + 2 < argc) {
            rms_low_db = atof(argv[++i]);
            rms_high_db = atof(argv[++i]);
        }
        else if (arg == "--list")
            list = true;
        else if (arg == "--onsets")
            onsets = true;
        else if (arg == "--pace")
            pace = true;
        else
            path = argv[i];
    }
    if (!path || rate_hz <= 0) {
        fprintf(stderr, "usage: tone_scan [--rate HZ] [--cycles N] [--gaps N] [--min-gap-ms MS] [--stall-ms MS]"
                        " [--from-ms MS] [--to-ms MS] [--rms-db LOW HIGH] [--list] [--onsets] [--pace] FILE\n");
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
            printf("%zu\t%.2f ms\t%.2f ms\t%.2f Hz\t%.1f dB\t%.2f ms\t%.1f dBFS\n", i, ms(tones[i].start),
                   length_ms(tones[i]), tones[i].frequency_hz, tones[i].alias_db, ms(tones[i].longest_dip),
                   tones[i].rms_db);

    // The program was ended mid-tone, most likely: the last tone is not judged.
    if (!tones.empty())
        tones.pop_back();
    // Only the stretch asked for; the pieces of a tone cut by a stall stay together.
    while (!tones.empty() && ms(tones.back().start) >= to_ms)
        tones.pop_back();
    size_t first = 0;
    while (first < tones.size() && ms(tones[first].start) < from_ms)
        ++first;
    const double start_hz = pattern_cycle_hz[0];
    while (first < tones.size() && !(judged(tones[first], start_hz) && near_hz(tones[first], start_hz)))
        ++first;
    if (first == tones.size()) {
        fprintf(stderr, "tone_scan: no cycle start (%.0f Hz) among %zu tones\n", start_hz, tones.size());
        return 1;
    }

    std::vector<heard> heard_tones;
    for (size_t i = first; i < tones.size(); ++i) {
        heard h = {i, i, heard_tones.size() % cycle_tones};
        while (h.last + 1 < tones.size() && goes_on(tones, h, pattern_cycle_hz[h.position]))
            ++h.last;
        heard_tones.push_back(h);
        i = h.last;
    }
    if (onsets)
        for (size_t k = 0; k < heard_tones.size(); ++k) {
            const heard &h = heard_tones[k];
            printf("onset\t%zu\t%.2f ms\t%.2f ms\t%.2f Hz\t%zu\n", k, ms(tones[h.first].start), ms(tones[h.last].end),
                   tones[h.first].frequency_hz, h.position);
        }
    if (pace)
        print_pace(tones, heard_tones);

    double tone_min = 1e9, tone_max = 0, rest_min = 1e9, rest_max = 0, cycle_min = 1e9, cycle_max = 0;
    double rms_min = 0, rms_max = -200;
    double alias_max = -1e9, gap_min = 1e9, gap_max = 0;
    int gaps = 0, cycles = 0;
    size_t cycle_start = first;  // piece that began the current cycle
    bool cycle_has_gap = false;
    for (size_t k = 0; k < heard_tones.size(); ++k) {
        const heard &h = heard_tones[k];
        const double expected_hz = pattern_cycle_hz[h.position];
        for (size_t i = h.first; i <= h.last; ++i) {
            const tone &t = tones[i];
            const double length = length_ms(t);
            if (ms(t.longest_dip) >= pattern_dropout_ms) {
                char what[64];
                snprintf(what, sizeof what, "dropout of %.2f ms", ms(t.longest_dip));
                return fail(what, i, tones);
            }
            const bool gap_before = i > first && ms(t.start - tones[i - 1].end) > long_gap_ms;
            const bool gap_after = i + 1 < tones.size() && ms(tones[i + 1].start - t.end) > long_gap_ms;
            if (!gap_before && !gap_after) {
                if (std::fabs(length - pattern_tone_ms) > pattern_length_tolerance_ms)
                    return fail("tone length", i, tones);
                tone_min = std::min(tone_min, length);
                tone_max = std::max(tone_max, length);
                if (t.rms_db < rms_low_db || t.rms_db > rms_high_db)
                    return fail("tone level", i, tones);
                rms_min = std::min(rms_min, t.rms_db);
                rms_max = std::max(rms_max, t.rms_db);
            }
            // A cut tone splatters, and aliases pull the measured pitch: length, then aliases, then pitch.
            if (expected_hz >= alias_from_hz && length > pattern_tone_ms / 2) {
                if (t.alias_db > alias_limit_db)
                    return fail("alias products", i, tones);
                alias_max = std::max(alias_max, t.alias_db);
            }
            if (judged(t, expected_hz) ? !near_hz(t, expected_hz) : h.first == h.last)
                return fail("out of pattern", i, tones);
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
                    if (std::fabs(silence_ms - pattern_rest_ms) > pattern_length_tolerance_ms)
                        return fail("rest length", i, tones);
                    rest_min = std::min(rest_min, silence_ms);
                    rest_max = std::max(rest_max, silence_ms);
                }
            }
        }
        if (h.position + 1 == cycle_tones && k + 1 < heard_tones.size()) {
            ++cycles;
            const size_t next = heard_tones[k + 1].first;
            const double length_s = ms(tones[next].start - tones[cycle_start].start) / 1000.0;
            if (!cycle_has_gap) {
                if (std::fabs(length_s / cycle_s - 1) > cycle_tolerance)
                    return fail("cycle length", next, tones);
                cycle_min = std::min(cycle_min, length_s);
                cycle_max = std::max(cycle_max, length_s);
            }
            cycle_start = next;
            cycle_has_gap = false;
        }
    }
    printf("tones %zu cycles %d tone_ms %.2f..%.2f rest_ms %.2f..%.2f cycle_s %.5f..%.5f alias_db_max %.1f gaps %d",
           heard_tones.size(), cycles, tone_min, tone_max, rest_min, rest_max, cycle_min, cycle_max, alias_max, gaps);
    if (gaps)
        printf(" gap_ms %.1f..%.1f", gap_min, gap_max);
    printf(" rms_db %.1f..%.1f\n", rms_min, rms_max);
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
