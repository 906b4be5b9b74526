// SPDX-License-Identifier: MIT
// Writes the chord pattern as a clean output should sound (raw signed 16-bit
// little-endian mono): band-limited square tones (odd harmonics below half the
// rate), 1 ms raised-cosine fades, an RMS of -25 dBFS, the tones and rests of
// pattern.txt. Edits make the faults tone_scan must catch; tones are counted
// from 0 over the whole recording.
//
//   tone_synth [--rate HZ] [--cycles N] [--lead-in-ms MS] [--rest-ms MS] [--naive]
//              [--hz TONE HZ] [--swap TONE TONE] [--dropout TONE AT_MS MS] [--cut TONE AT_MS MS] FILE|-
//
// --dropout silences MS of a tone from AT_MS into it; --cut stops the sound
// there for MS and goes on with the rest of the tone after (a stopped player).
// Writes cycles * 36 + 1 tones (players are ended mid-tone; tone_scan leaves
// the last one out) between lead-in and 200 ms of silence. Exits 2 on bad use.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "pattern_figures.h"

namespace {

const size_t cycle_tones = std::size(pattern_cycle_hz);
const double fade_ms = 1.0, rms_level = 32767.0 * 0.0562;  // -25 dBFS

struct span {
    size_t tone;
    double at_ms, length_ms;
};

int rate_hz = 48000;  // set from the options, read by every routine below

size_t samples(double ms) { return size_t(std::lround(ms * rate_hz / 1000.0)); }

// One tone, fades included, at the program's level.
std::vector<int16_t> synth(double hz, bool naive)
{
    const double pi = 3.14159265358979323846;
    const size_t n = samples(pattern_tone_ms), fade = samples(fade_ms);
    std::vector<double> x(n, 0.0);
    for (size_t i = 0; i < n; ++i) {
        const double phase = 2 * pi * hz * double(i) / rate_hz;
        if (naive) {
            const double s = std::sin(phase);
            x[i] = s > 1e-9 ? 1.0 : s < -1e-9 ? -1.0 : 0.0;
            continue;
        }
        for (int k = 1; k * hz < rate_hz / 2.0; k += 2)
            x[i] += std::sin(k * phase) / k;
    }
    double power = 0;
    for (double v : x)
        power += v * v;
    const double rms = n > 0 ? std::sqrt(power / n) : 0.0;
    std::vector<int16_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        double w = 1.0;
        if (i < fade)
            w = 0.5 - 0.5 * std::cos(pi * double(i) / fade);
        else if (n - 1 - i < fade)
            w = 0.5 - 0.5 * std::cos(pi * double(n - 1 - i) / fade);
        out[i] = int16_t(std::lround(rms > 0 ? x[i] / rms * rms_level * w : 0.0));
    }
    return out;
}

int usage()
{
    fprintf(stderr, "usage: tone_synth [--rate HZ] [--cycles N] [--lead-in-ms MS] [--rest-ms MS] [--naive]\n"
                    "                  [--hz TONE HZ] [--swap TONE TONE] [--dropout TONE AT_MS MS]"
                    " [--cut TONE AT_MS MS] FILE|-\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    int cycles = 3;
    double lead_in_ms = 300, rest_ms = pattern_rest_ms;
    bool naive = false;
    std::vector<std::pair<size_t, double>> hz_edits;
    std::vector<std::pair<size_t, size_t>> swaps;
    std::vector<span> dropouts, cuts;
    const char *path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const int left = argc - 1 - i;
        if (arg == "--rate" && left >= 1)
            rate_hz = atoi(argv[++i]);
        else if (arg == "--cycles" && left >= 1)
            cycles = atoi(argv[++i]);
        else if (arg == "--lead-in-ms" && left >= 1)
            lead_in_ms = atof(argv[++i]);
        else if (arg == "--rest-ms" && left >= 1)
            rest_ms = atof(argv[++i]);
        else if (arg == "--naive")
            naive = true;
        else if (arg == "--hz" && left >= 2) {
            hz_edits.push_back({size_t(atol(argv[i + 1])), atof(argv[i + 2])});
            i += 2;
        } else if (arg == "--swap" && left >= 2) {
            swaps.push_back({size_t(atol(argv[i + 1])), size_t(atol(argv[i + 2]))});
            i += 2;
        } else if ((arg == "--dropout" || arg == "--cut") && left >= 3) {
            const span s = {size_t(atol(argv[i + 1])), atof(argv[i + 2]), atof(argv[i + 3])};
            (arg == "--cut" ? cuts : dropouts).push_back(s);
            i += 3;
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "-")
            return usage();
        else
            path = argv[i];
    }
    const size_t count = size_t(cycles) * cycle_tones + 1;
    if (!path || rate_hz < 8000 || cycles < 0 || rest_ms < 0 || lead_in_ms < 0)
        return usage();

    std::vector<double> hz(count);
    for (size_t i = 0; i < count; ++i)
        hz[i] = pattern_cycle_hz[i % cycle_tones];
    for (const auto &e : hz_edits)
        if (e.first < count)
            hz[e.first] = e.second;
    for (const auto &s : swaps)
        if (s.first < count && s.second < count)
            std::swap(hz[s.first], hz[s.second]);

    std::vector<int16_t> out(samples(lead_in_ms), 0);
    for (size_t i = 0; i < count; ++i) {
        std::vector<int16_t> t = synth(hz[i], naive);
        for (const span &d : dropouts)
            if (d.tone == i)
                for (size_t k = samples(d.at_ms); k < std::min(t.size(), samples(d.at_ms + d.length_ms)); ++k)
                    t[k] = 0;
        size_t from = 0;
        for (const span &c : cuts)
            if (c.tone == i) {
                const size_t at = std::min(t.size(), samples(c.at_ms));
                out.insert(out.end(), t.begin() + from, t.begin() + at);
                out.insert(out.end(), samples(c.length_ms), 0);
                from = at;
            }
        out.insert(out.end(), t.begin() + from, t.end());
        out.insert(out.end(), samples(i + 1 < count ? rest_ms : 200.0), 0);
    }

    FILE *f = strcmp(path, "-") == 0 ? stdout : fopen(path, "wb");
    if (!f) {
        perror(path);
        return 2;
    }
    // Raw little-endian samples, as this machine keeps them.
    const bool ok = fwrite(out.data(), sizeof out[0], out.size(), f) == out.size();
    if ((f != stdout ? fclose(f) : fflush(f)) != 0 || !ok) {
        perror(path);
        return 2;
    }
    return 0;
}
