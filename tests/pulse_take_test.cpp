// SPDX-License-Identifier: MIT
// The PulseAudio output's measure of what its server takes at a time, fed
// the answers a model server gives: a read index that jumps a take ahead at
// each of its boundaries, asked at scattered moments of a steady flow.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "clock_time.h"
#include "pulse_take.h"
#include "stream_pace.h"

namespace {

const uint32_t rate_hz = 48000;
const uint32_t frame_bytes = 2;
const int64_t ms = 1000000;
// What the output assumes until it has measured (its first_take_us), and
// what it takes as granted when the server says nothing (its sink_us).
const int64_t first_frames = 2064;
const int64_t sink_frames = 336;

// A run of answers from a server that takes take_frames at a time, its read
// index offset_frames off the flow's; or, not playing, with its read index
// where it stopped. Afterwards the take is within [low, high].
struct phase {
    int answers;
    int64_t take_frames;
    int64_t offset_frames;
    bool playing;
    int64_t low, high;
};

struct take_case {
    const char *name;
    int64_t granted_frames;
    std::vector<phase> phases;
};

void PrintTo(const take_case &c, std::ostream *os)
{
    *os << c.name;
}

// A take measured from 48 scattered answers: all of it, a little over.
int64_t measured(int64_t take)
{
    return take * 21 / 20 + 24;
}

const int w = take_samples;
const int64_t most_frames = most_take_us * rate_hz / 1000000;

const take_case cases[] = {
    {"steady_7ms", sink_frames, {{3 * w, 336, 0, true, 336, measured(336)}}},
    // pipewire-pulse says 0: the output takes its own sink latency as granted.
    {"graph_1024", sink_frames, {{3 * w, 1024, 100, true, 1024, measured(1024)}}},
    {"graph_2048", sink_frames, {{3 * w, 2048, 7, true, 2048, measured(2048)}}},
    // Widened within the first window, well past what was assumed, by most
    // of the take that half a window has seen.
    {"widens_at_once", sink_frames, {{w / 2, 4096, 0, true, 3 * 4096 / 4, measured(4096)}}},
    // A window of the smaller take keeps the larger; the second narrows it.
    {"shrinks_after_two_windows",
     sink_frames,
     {{2 * w, 2048, 0, true, 2048, measured(2048)},
      {w, 512, 0, true, 2048, measured(2048)},
      {w, 512, 0, true, 512, measured(512)}}},
    // Not playing, the read index stands while the flow goes on; playing
    // again, it runs from elsewhere. Neither is a take.
    {"not_playing_starts_afresh",
     sink_frames,
     {{w + w / 2, 1024, 0, true, 1024, measured(1024)},
      {5, 1024, 0, false, 1024, measured(1024)},
      {w + w / 2, 1024, -5000, true, 1024, measured(1024)}}},
    {"clamped_to_most", sink_frames, {{w, 3 * most_frames / 2, 0, true, most_frames, most_frames}}},
    {"granted_kept", 1920, {{3 * w, 336, 0, true, 1920, 1920}}},
};

class take_table : public testing::TestWithParam<take_case> {};

TEST_P(take_table, take_after_each_phase)
{
    const take_case &c = GetParam();
    const timespec origin = {1000, 999 * ms};
    pulse_take t;
    take_start(t, rate_hz, frame_bytes, c.granted_frames, first_frames, origin);
    ASSERT_EQ(t.take_frames, std::max(first_frames, c.granted_frames));
    uint32_t seed = 12345;
    int64_t asked_ns = 0;
    int64_t stood_at = 0;  // the read index, in frames, where a stopped server stands
    for (size_t i = 0; i < c.phases.size(); ++i) {
        const phase &ph = c.phases[i];
        for (int a = 0; a < ph.answers; ++a) {
            // Questions 4 to 12 ms apart, at no moment tied to the takes.
            seed = seed * 1103515245u + 12345u;
            asked_ns += 4 * ms + int64_t(seed >> 8) % (8 * ms);
            const timespec asked = shifted_ns(origin, asked_ns);
            const int64_t flow = frames_between(origin, asked, rate_hz);
            int64_t read = stood_at;
            if (ph.playing) {
                read = (flow / ph.take_frames + 1) * ph.take_frames + ph.offset_frames;
                stood_at = read;
            }
            measure_take(t, read * frame_bytes, ph.playing, asked);
        }
        EXPECT_GE(t.take_frames, ph.low) << "after phase " << i;
        EXPECT_LE(t.take_frames, ph.high) << "after phase " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(pulse_take, take_table, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<take_case> &i) { return std::string(i.param.name); });

// A broken flow (a dry queue, a hang, a flush) starts the window afresh: the
// read index's jump across it is no take.
TEST(pulse_take, broken_flow_starts_afresh)
{
    const timespec origin = {1000, 0};
    pulse_take t;
    take_start(t, rate_hz, frame_bytes, sink_frames, sink_frames, origin);
    for (int a = 1; a <= 10; ++a)
        measure_take(t, (a * 480 + 336) * frame_bytes, true, shifted_ns(origin, a * 10 * ms));
    const int64_t before = t.take_frames;
    take_broken(t);
    for (int a = 11; a <= 20; ++a)
        measure_take(t, (a * 480 + 336 + 3000) * frame_bytes, true, shifted_ns(origin, a * 10 * ms));
    EXPECT_EQ(t.take_frames, before);
}

}  // namespace
