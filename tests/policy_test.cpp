// SPDX-License-Identifier: MIT
// The output policy (which output plays, when it is looked for again, what is
// said on stderr) against stand-in outputs on a clock of the test's own, so a
// minute of the program's life takes no time and every run is the same.

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "clock_time.h"
#include "dos_services.h"
#include "services.h"
#include "text_lines.h"

// The clock the policy and the outputs see: it moves only when someone waits.
static int64_t fake_now_ns = 0;  // written by sleep_until and the fixture; read by clock_now

timespec clock_now()
{
    timespec t;
    t.tv_sec = time_t(1000 + fake_now_ns / 1000000000LL);
    t.tv_nsec = long(fake_now_ns % 1000000000LL);
    return t;
}

int sleep_until(const timespec &t)
{
    const int64_t ns = (int64_t(t.tv_sec) - 1000) * 1000000000LL + t.tv_nsec;
    if (ns > fake_now_ns)
        fake_now_ns = ns;
    return 0;
}

// What the process itself is short of, as the policy is told: set by a case.
static std::string hindrance;

void hindrance_text(char *text, size_t size)
{
    snprintf(text, size, "%s", hindrance.c_str());
}

namespace {

const double forever_s = std::numeric_limits<double>::infinity();

double now_s()
{
    return fake_now_ns / 1e9;
}

struct span {
    double from_s, to_s;
};

bool within(const std::vector<span> &spans)
{
    for (const span &u : spans)
        if (now_s() >= u.from_s && now_s() < u.to_s)
            return true;
    return false;
}

// The watch the policy sees: the places it watches change at changes_s;
// something an output may open is there during there; blind throughout or not.
struct stand_in_watch {
    std::vector<double> changes_s;
    std::vector<span> there;
    bool blind = false;
    bool watching = false;
    double read_s = -1;  // when the policy last read its changes
};

}  // namespace

static stand_in_watch watch;  // set by each case; read by the watch's routines below

void device_watch_start()
{
    if (!watch.watching)
        watch.read_s = now_s();
    watch.watching = true;
}

void device_watch_stop()
{
    watch.watching = false;
}

bool device_watch_changed()
{
    if (!watch.watching)
        return false;
    bool changed = false;
    for (double t : watch.changes_s)
        changed = changed || (t > watch.read_s && t <= now_s());
    watch.read_s = now_s();
    return changed;
}

bool device_watch_blind()
{
    return watch.blind;
}

bool device_watch_something_there()
{
    return within(watch.there);
}

namespace {

// A stand-in output: it opens while it is "up", and a tone fails once it is
// down again (a server that went away) or always, for a broken device.
struct stand_in {
    const char *name;
    std::vector<span> up;
    bool fails_writes = false;
    // While in these, its server takes sound off the clock's pace, which the
    // output finds two seconds after it opened.
    std::vector<span> off_pace;
    bool is_open = false;
    double opened_s = 0;
    int opens = 0;    // attempts
    int closes = 0;
    std::vector<double> played_s;  // when each tone that played began
};

stand_in make_stand_in(const char *name, const std::vector<span> &up, bool fails_writes = false)
{
    stand_in s;
    s.name = name;
    s.up = up;
    s.fails_writes = fails_writes;
    return s;
}

stand_in stand_ins[3];  // server, card, speaker: set by each case; read by the outputs below

bool is_up(const stand_in &s)
{
    return within(s.up);
}

template <int i>
int stand_in_open(const char *)
{
    stand_in &s = stand_ins[i];
    ++s.opens;
    EXPECT_FALSE(s.is_open) << s.name << " opened twice";
    if (!is_up(s))
        return -ENOENT;
    s.is_open = true;
    s.opened_s = now_s();
    return 0;
}

template <int i>
int stand_in_tone(uint16_t, uint32_t duration_ms)
{
    stand_in &s = stand_ins[i];
    EXPECT_TRUE(s.is_open) << s.name << " played while closed";
    if (s.fails_writes || !is_up(s))
        return -EIO;
    for (const span &o : s.off_pace)
        if (now_s() >= o.from_s && now_s() < o.to_s && now_s() >= s.opened_s + 2)
            return output_off_pace;
    s.played_s.push_back(now_s());
    fake_now_ns += int64_t(duration_ms) * 1000000;
    return 0;
}

template <int i>
int stand_in_rest(uint32_t duration_ms)
{
    if (!is_up(stand_ins[i]))
        return -EIO;
    fake_now_ns += int64_t(duration_ms) * 1000000;
    return 0;
}

template <int i>
void stand_in_close()
{
    stand_in &s = stand_ins[i];
    if (s.is_open)
        ++s.closes;
    s.is_open = false;
}

const char *stand_in_error_text(int err)
{
    if (err == output_off_pace)
        return "off pace";
    return err == -ENOENT ? "not there" : "broken";
}

const sound_output server = {"server", output_stream, nullptr, stand_in_open<0>, stand_in_tone<0>,
                             stand_in_rest<0>, stand_in_close<0>, stand_in_error_text};
const sound_output card = {"card", output_stream, nullptr, stand_in_open<1>, stand_in_tone<1>,
                           stand_in_rest<1>, stand_in_close<1>, stand_in_error_text};
const sound_output speaker = {"speaker", output_speaker, nullptr, stand_in_open<2>, stand_in_tone<2>,
                              stand_in_rest<2>, stand_in_close<2>, stand_in_error_text};

}  // namespace

const sound_output *const output_table[] = {&server, &card, &speaker};
const size_t output_table_size = 3;

namespace {

struct policy_case {
    const char *name;
    std::vector<span> server_up, card_up, speaker_up;
    bool card_fails_writes;
    double run_s;
    std::vector<std::string> said;  // every stderr line, in order
    // When each stand-in first played (-1: never), within one retry plus a tone.
    double server_first_s, card_first_s, speaker_first_s;
    int server_opens;  // attempts on the first output: the retry cadence
    std::vector<span> server_off_pace = {};
};

const std::vector<span> always = {{0, forever_s}};
const std::vector<span> never = {};

// Every output's failure, the speaker's too; and, on the speaker, why no stream plays.
const std::string none_said = "kelvoran: no sound device: server: not there; card: not there; speaker: not there";
const std::string on_speaker = "kelvoran: playing on the speaker: no sound server or card opened: server: not there; card: not there";

// In these a server's socket is there throughout, though the server may
// refuse or be away (a socket left behind): outputs are looked for once a second.
const policy_case cases[] = {
    {"ServerFirst", always, always, always, false, 3, {}, 0, -1, -1, 1},
    {"InTableOrder", never, always, always, false, 3, {}, -1, 0, -1, 1},
    {"SpeakerWhenNoStream", never, never, always, false, 3, {on_speaker}, -1, -1, 0, 3},
    {"NoDeviceSaidOnceAndRetriedEverySecond", never, never, never, false, 10.5,
     {none_said}, -1, -1, -1, 11},
    {"ServerFoundAfterNoDevice", {{2.5, forever_s}}, never, never, false, 6,
     {none_said, "kelvoran: sound device found: server"}, 3, -1, -1, 4},
    {"SpeakerLeftForServer", {{2.5, forever_s}}, never, always, false, 6,
     {on_speaker, "kelvoran: sound device found: server"}, 3, -1, 0, 4},
    // A speaker that turns up after "no sound device" is said too.
    {"SpeakerAfterNoDevice", never, never, {{1.5, forever_s}}, false, 4,
     {none_said, on_speaker}, -1, -1, 2, 4},
    {"LostServerIsWaitedFor", {{0, 2}, {4.3, forever_s}}, never, always, false, 8,
     {"kelvoran: sound device lost: server: broken", "kelvoran: sound device back: server"}, 0, -1, -1, 4},
    {"OpensButFailsSaidOnce", never, always, never, true, 6.5, {"kelvoran: sound device lost: card: broken"}, -1,
     -1, -1, 7},
    {"ThreeOutages", {{0, 1}, {1.1, 3}, {5, 7}, {7.05, forever_s}}, never, never, false, 12,
     {"kelvoran: sound device lost: server: broken", "kelvoran: sound device back: server",
      "kelvoran: sound device lost: server: broken", "kelvoran: sound device back: server",
      "kelvoran: sound device lost: server: broken", "kelvoran: sound device back: server"},
     0, -1, -1, 5},
    // A server that takes sound far off the clock's pace is left for the next
    // output that opens, and not tried again while that one plays.
    {"OffPaceServerLeftForCard", always, always, always, false, 8,
     {"kelvoran: sound device lost: server: off pace", "kelvoran: sound device back: card"}, 0, 3.1, -1, 1, always},
    // With nothing else it is still tried once a second, never the speaker,
    // and not said to be back for the two seconds it seems to play.
    {"OffPaceServerAloneRetried", always, never, always, false, 10,
     {"kelvoran: sound device lost: server: off pace"}, 0, -1, -1, 4, always},
    // Once it keeps the pace it is back, and first in the table again.
    {"OffPaceServerRecovers", {{0, 7}, {7.02, forever_s}}, {{5, forever_s}}, never, false, 10,
     {"kelvoran: sound device lost: server: off pace", "kelvoran: sound device back: server",
      "kelvoran: sound device lost: server: broken", "kelvoran: sound device back: server"},
     0, -1, -1, 3, {{0, 4}}},
};

void PrintTo(const policy_case &c, std::ostream *os)
{
    *os << c.name;
}

class Policy : public ::testing::TestWithParam<policy_case> {};

void expect_first_played(const stand_in &s, double expected_s)
{
    if (expected_s < 0) {
        EXPECT_TRUE(s.played_s.empty()) << s.name << " played at " << s.played_s.front() << " s";
        return;
    }
    ASSERT_FALSE(s.played_s.empty()) << s.name << " never played";
    // Looked for once a second, and only at the start of a tone.
    EXPECT_GE(s.played_s.front(), expected_s - 1.0) << s.name;
    EXPECT_LE(s.played_s.front(), expected_s + 0.071) << s.name;
}

TEST_P(Policy, Case)
{
    const policy_case &c = GetParam();
    stand_ins[0] = make_stand_in("server", c.server_up);
    stand_ins[0].off_pace = c.server_off_pace;
    stand_ins[1] = make_stand_in("card", c.card_up, c.card_fails_writes);
    stand_ins[2] = make_stand_in("speaker", c.speaker_up);
    watch = stand_in_watch();
    watch.there = always;
    services_forget();
    fake_now_ns = 0;
    testing::internal::CaptureStderr();
    int tones = 0;
    while (now_s() < c.run_s) {
        DosBeep(440, 50);
        DosSleep(20);
        ++tones;
    }
    const std::string said = testing::internal::GetCapturedStderr();
    services_forget();

    EXPECT_EQ(lines_of(said), c.said);
    expect_first_played(stand_ins[0], c.server_first_s);
    expect_first_played(stand_ins[1], c.card_first_s);
    expect_first_played(stand_ins[2], c.speaker_first_s);
    EXPECT_EQ(stand_ins[0].opens, c.server_opens);
    // Whatever plays, and whether anything does, the pace is the same.
    EXPECT_NEAR(tones, c.run_s / 0.070, 1.0);
    // The speaker is never used once a stream has played.
    if (!stand_ins[0].played_s.empty() && !stand_ins[2].played_s.empty()) {
        EXPECT_LT(stand_ins[2].played_s.back(), stand_ins[0].played_s.front());
    }
    for (const stand_in &s : stand_ins)
        EXPECT_FALSE(s.is_open) << s.name << " left open";
}

INSTANTIATE_TEST_SUITE_P(Outputs, Policy, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<policy_case> &info) { return std::string(info.param.name); });

// What in the process keeps every output shut (no session, too few
// descriptors, too little memory) is said after the failures, which name
// only what a library saw fail last; once, as they are.
struct hindrance_case {
    const char *name;
    std::vector<span> speaker_up;
    std::string hindrance;
    std::string said;
};

void PrintTo(const hindrance_case &c, std::ostream *os)
{
    *os << c.name;
}

const hindrance_case hindrance_cases[] = {
    {"NoneAtAll", never, "", none_said},
    {"NoSession", never, "no session: log in", none_said + "; no session: log in"},
    {"NoSessionOnTheSpeaker", always, "no session: log in", on_speaker + "; no session: log in"},
    {"TwoShortages", never, "few files: raise it; little memory: raise it",
     none_said + "; few files: raise it; little memory: raise it"},
};

class PolicyHindrance : public ::testing::TestWithParam<hindrance_case> {};

TEST_P(PolicyHindrance, SaidAfterTheFailures)
{
    const hindrance_case &c = GetParam();
    stand_ins[0] = make_stand_in("server", never);
    stand_ins[1] = make_stand_in("card", never);
    stand_ins[2] = make_stand_in("speaker", c.speaker_up);
    watch = stand_in_watch();
    watch.there = always;
    hindrance = c.hindrance;
    services_forget();
    fake_now_ns = 0;
    testing::internal::CaptureStderr();
    while (now_s() < 3) {
        DosBeep(440, 50);
        DosSleep(20);
    }
    const std::string said = testing::internal::GetCapturedStderr();
    services_forget();
    hindrance.clear();
    EXPECT_EQ(lines_of(said), std::vector<std::string>{c.said});
}

INSTANTIATE_TEST_SUITE_P(Outputs, PolicyHindrance, ::testing::ValuesIn(hindrance_cases),
                         [](const ::testing::TestParamInfo<hindrance_case> &i) { return std::string(i.param.name); });

// A server that comes back is heard within a second and a tone of its start,
// whatever the length of the outage and wherever it falls between retries.
TEST(PolicyRetry, BackWithinASecondOfEveryReturn)
{
    for (double outage_s : {0.1, 0.45, 1.0, 2.5, 9.93}) {
        stand_ins[0] = make_stand_in("server", {{0, 1.234}, {1.234 + outage_s, forever_s}});
        stand_ins[1] = make_stand_in("card", never);
        stand_ins[2] = make_stand_in("speaker", always);
        watch = stand_in_watch();
        watch.there = always;
        services_forget();
        fake_now_ns = 0;
        testing::internal::CaptureStderr();
        while (now_s() < 1.234 + outage_s + 2) {
            DosBeep(440, 50);
            DosSleep(20);
        }
        testing::internal::GetCapturedStderr();
        services_forget();
        double back_s = -1;
        for (double t : stand_ins[0].played_s)
            if (t > 1.234 + outage_s) {
                back_s = t;
                break;
            }
        ASSERT_GT(back_s, 0) << "never back after " << outage_s << " s";
        EXPECT_LE(back_s - (1.234 + outage_s), 1.071) << "after " << outage_s << " s";
        EXPECT_TRUE(stand_ins[2].played_s.empty()) << "beeped while the server was away";
    }
}

// Where nothing is there to open, outputs are looked for only after a change
// of a watched place, or slowly where the watch is blind.
struct watch_case {
    const char *name;
    std::vector<span> server_up, speaker_up;
    std::vector<double> changes_s;
    std::vector<span> there;
    bool blind;
    double run_s;
    std::vector<std::string> said;
    // The server first plays in [from, by] (from -1: never), after this many
    // attempts on it in the whole run.
    double server_from_s, server_by_s;
    int server_opens;
};


const watch_case watch_cases[] = {
    // Nothing but the look at start, in a minute.
    {"NothingThereNoLook", never, never, {}, never, false, 60, {none_said}, -1, -1, 1},
    // A server whose socket appears is heard from the next tone on.
    {"ChangeLooksAtOnce", {{20, forever_s}}, never, {20}, {{20, forever_s}}, false, 25,
     {none_said, "kelvoran: sound device found: server"}, 20, 20.071, 2},
    // One that answers 1.3 s after its socket appeared: looks every quarter
    // second after the change (20.04, 20.29, ..., 21.29: 6), found at 21.54.
    {"AnswersAfterItsSocket", {{21.3, forever_s}}, never, {20}, {{20, forever_s}}, false, 25,
     {none_said, "kelvoran: sound device found: server"}, 21.3, 21.3 + 0.25 + 0.071, 8},
    // A card that came and went: quarter-second looks for 2 s (5.04 to 7.04:
    // 9), then none.
    {"ChangeThenNothing", never, never, {5}, never, false, 60, {none_said}, -1, -1, 10},
    // Blind: a look every 5 s, which finds a server started at 30.2 by 35.
    {"BlindLooksSlowly", {{30.2, forever_s}}, never, {}, never, true, 40,
     {none_said, "kelvoran: sound device found: server"}, 30.2, 35.2 + 0.071, 8},
    // A speaker in use is left for a server as soon as its socket appears,
    {"SpeakerLeftOnChange", {{10, forever_s}}, always, {10}, {{10, forever_s}}, false, 15,
     {on_speaker, "kelvoran: sound device found: server"}, 10, 10.071, 2},
    // and not looked away from while nothing changes.
    {"SpeakerWhileNothingThere", never, always, {}, never, false, 60, {on_speaker}, -1, -1,
     1},
};

void PrintTo(const watch_case &c, std::ostream *os)
{
    *os << c.name;
}

class PolicyWatch : public ::testing::TestWithParam<watch_case> {};

TEST_P(PolicyWatch, Case)
{
    const watch_case &c = GetParam();
    stand_ins[0] = make_stand_in("server", c.server_up);
    stand_ins[1] = make_stand_in("card", never);
    stand_ins[2] = make_stand_in("speaker", c.speaker_up);
    watch = stand_in_watch();
    watch.changes_s = c.changes_s;
    watch.there = c.there;
    watch.blind = c.blind;
    services_forget();
    fake_now_ns = 0;
    testing::internal::CaptureStderr();
    while (now_s() < c.run_s) {
        DosBeep(440, 50);
        DosSleep(20);
    }
    const std::string said = testing::internal::GetCapturedStderr();
    services_forget();

    EXPECT_EQ(lines_of(said), c.said);
    EXPECT_EQ(stand_ins[0].opens, c.server_opens);
    if (c.server_from_s < 0) {
        EXPECT_TRUE(stand_ins[0].played_s.empty());
    } else {
        ASSERT_FALSE(stand_ins[0].played_s.empty()) << "never found";
        EXPECT_GE(stand_ins[0].played_s.front(), c.server_from_s);
        EXPECT_LE(stand_ins[0].played_s.front(), c.server_by_s);
    }
    if (!c.speaker_up.empty()) {
        ASSERT_FALSE(stand_ins[2].played_s.empty());
        EXPECT_EQ(stand_ins[2].played_s.front(), 0);
        if (!stand_ins[0].played_s.empty()) {
            EXPECT_LT(stand_ins[2].played_s.back(), stand_ins[0].played_s.front());
        }
    }
    for (const stand_in &s : stand_ins)
        EXPECT_FALSE(s.is_open) << s.name << " left open";
}

INSTANTIATE_TEST_SUITE_P(Watch, PolicyWatch, ::testing::ValuesIn(watch_cases),
                         [](const ::testing::TestParamInfo<watch_case> &info) { return std::string(info.param.name); });

}  // namespace
