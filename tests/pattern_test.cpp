// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <ostream>
#include <vector>

#include "chord_cycle.h"
#include "pattern_figures.h"
#include "play_note.h"
#include "recording_services.h"

namespace {

// One cycle as the listener hears it, in whole hertz, and each tone's and
// rest's length: the measuring tools' figures (tools/pattern.txt), not the
// program's own.
const std::vector<uint32_t> cycle_hz(std::begin(pattern_cycle_hz), std::end(pattern_cycle_hz));
const uint32_t tone_ms = uint32_t(pattern_tone_ms), rest_ms = uint32_t(pattern_rest_ms);

// The recorder's exception is the way out of chord_cycle: it must throw recording_full once the
// limit is reached, and a normal return fails the test. The recorder is global, so it is emptied
// first; the result is a copy, which a later run's clear leaves intact.
std::vector<recorded_call> run_cycle(double semitone, size_t tones)
{
    recorded_calls.clear();
    // Counts tones, not calls: a limit of 2 leaves four calls, since the second tone's rest is
    // recorded too.
    record_limit = tones;
    EXPECT_THROW(chord_cycle(semitone), recording_full);
    return recorded_calls;
}

// A call's value is hertz for a beep but milliseconds for a rest, so rests must be dropped before
// comparing with cycle_hz.
std::vector<uint32_t> beeped_hz(const std::vector<recorded_call> &calls)
{
    std::vector<uint32_t> hz;
    for (const recorded_call &c : calls)
        if (c.beep)
            hz.push_back(c.value);
    return hz;
}

// The second cycle shows that the step from the last note back to the first is right and that no
// pitch drift carries over.
TEST(ChordCycle, TwoCyclesSoundTheListTwiceInOrder)
{
    std::vector<uint32_t> expected = cycle_hz;
    expected.insert(expected.end(), cycle_hz.begin(), cycle_hz.end());
    EXPECT_EQ(beeped_hz(run_cycle(std::pow(2.0, 1.0 / 12.0), 2 * cycle_hz.size())), expected);
}

TEST(ChordCycle, EveryToneIsFiftyMsAndFollowedByItsRest)
{
    const std::vector<recorded_call> calls = run_cycle(std::pow(2.0, 1.0 / 12.0), 2 * cycle_hz.size());
    // Two cycles of tone and rest pairs. Fatal on mismatch, because the loop reads calls[i + 1].
    ASSERT_EQ(calls.size(), 4 * cycle_hz.size());
    for (size_t i = 0; i < calls.size(); i += 2) {
        EXPECT_TRUE(calls[i].beep) << "call " << i;
        EXPECT_EQ(calls[i].duration_ms, tone_ms) << "call " << i;
        EXPECT_FALSE(calls[i + 1].beep) << "call " << i + 1;
        EXPECT_EQ(calls[i + 1].value, rest_ms) << "call " << i + 1;
    }
}

// The heard frequencies must not hang on the last bits of the semitone ratio.
TEST(ChordCycle, SemitoneOffByAFewUlpsChangesNothing)
{
    const double exact = std::pow(2.0, 1.0 / 12.0);
    double down = exact, up = exact;
    for (int ulps = 1; ulps <= 4; ++ulps) {
        // Each pass moves one more ulp from the last value, so offsets of 1 to 4 are tried on both
        // sides.
        down = std::nextafter(down, 0.0);
        up = std::nextafter(up, 2.0);
        EXPECT_EQ(beeped_hz(run_cycle(down, cycle_hz.size())), cycle_hz) << ulps << " ulps down";
        EXPECT_EQ(beeped_hz(run_cycle(up, cycle_hz.size())), cycle_hz) << ulps << " ulps up";
    }
}

struct rounding_case {
    double note_hz;
    uint32_t heard_hz;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// raw bytes.
void PrintTo(const rounding_case &c, std::ostream *os)
{
    *os << c.note_hz << " Hz";
}

class PlayNoteRounding : public ::testing::TestWithParam<rounding_case> {};

TEST_P(PlayNoteRounding, SoundsTheNearestWholeHertz)
{
    recorded_calls.clear();
    // Far above the single tone played here, so the recorder does not throw.
    record_limit = 1000;
    // play_note takes no argument; the pitch reaches it through this global.
    note_hz = GetParam().note_hz;
    play_note();
    ASSERT_EQ(recorded_calls.size(), 2u);
    EXPECT_TRUE(recorded_calls[0].beep);
    EXPECT_EQ(recorded_calls[0].value, GetParam().heard_hz);
    EXPECT_EQ(recorded_calls[0].duration_ms, tone_ms);
    EXPECT_FALSE(recorded_calls[1].beep);
    EXPECT_EQ(recorded_calls[1].value, rest_ms);
}

// Truncation would fail 125.99 (126), and rounding half to even would fail 2.5 (3). 65535.4 still
// fits 16 bits as 65535, while 65536.0, one past that range, is expected as 0.
INSTANTIATE_TEST_SUITE_P(Table, PlayNoteRounding,
                         ::testing::Values(rounding_case{100.0, 100}, rounding_case{125.99210498948734, 126},
                                           rounding_case{4794.582646005382, 4795},
                                           rounding_case{4271.487533344109, 4271}, rounding_case{599.32, 599},
                                           rounding_case{1198.65, 1199}, rounding_case{2.5, 3},
                                           rounding_case{6400.0, 6400}, rounding_case{65535.4, 65535},
                                           rounding_case{65536.0, 0}));

}  // namespace
