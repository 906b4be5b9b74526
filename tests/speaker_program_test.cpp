// SPDX-License-Identifier: MIT
// The program's own tone loop on the PC speaker path: a forked child runs the
// chord cycle with a pipe as the speaker's input-event device, the only
// output in its table; the parent reads the events back and sends signals.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <linux/input.h>
#include <vector>

#include "chord_cycle.h"
#include "clock_time.h"
#include "outputs.h"
#include "pattern_figures.h"
#include "pc_speaker.h"
#include "services.h"

// The program's table, with a pipe for the only output: a stand-in for the
// input-event beeper, handed in by the child before the cycle starts.
static int stand_in_fd = -1;  // set by the child; read by open_stand_in

static int open_stand_in(const char *)
{
    const int err = speaker_use_fd(stand_in_fd, speaker_event);
    if (err == 0)
        pace_restart();
    return err;
}

static const sound_output stand_in_speaker = {
    "PC speaker (a pipe)", output_speaker, nullptr, open_stand_in, speaker_event_output.tone,
    speaker_event_output.rest, speaker_close, speaker_event_output.error_text,
};
const sound_output *const output_table[] = {&stand_in_speaker};
const size_t output_table_size = 1;

namespace {

struct child {
    pid_t pid = -1;
    int events_fd = -1;  // read end of the stand-in speaker
};

child start_child()
{
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    child c;
    c.pid = fork();
    if (c.pid == 0) {
        close(p[0]);
        // As a foreground program would start, whatever ran these tests.
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP})
            signal(sig, SIG_DFL);
        // A group of its own, whose parent (this test) is in the session: the
        // kernel discards SIGTSTP to an orphaned group, and the tests' own
        // group is one wherever nothing has job control (su -c, ssh, CI).
        setpgid(0, 0);
        stand_in_fd = p[1];
        chord_cycle(std::pow(2.0, 1.0 / 12.0));
    }
    close(p[1]);
    c.events_fd = p[0];
    return c;
}

// Reads tone events (EV_SND) until `count` have come, the writer is gone, or
// the timeout passes; SYN events are left out.
std::vector<int32_t> read_tones(int fd, size_t count, int timeout_ms = 3000)
{
    std::vector<int32_t> tones;
    while (tones.size() < count) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            break;
        input_event e;
        if (read(fd, &e, sizeof e) != ssize_t(sizeof e))
            break;
        if (e.type == EV_SND) {
            EXPECT_EQ(e.code, SND_TONE);
            tones.push_back(e.value);
        }
    }
    return tones;
}

// Every tone goes on at its frequency and off again, in the pattern's order.
TEST(SpeakerProgram, EachToneIsOnThenOffInOrder)
{
    child c = start_child();
    const std::vector<int32_t> tones = read_tones(c.events_fd, 12);
    kill(c.pid, SIGKILL);
    waitpid(c.pid, nullptr, 0);
    close(c.events_fd);
    EXPECT_EQ(tones, (std::vector<int32_t>{100, 0, 126, 0, 150, 0, 200, 0, 252, 0, 300, 0}));
}

class SignalMidTone : public ::testing::TestWithParam<int> {};

// A signal that ends the program leaves the speaker off, and the program
// still ends by that signal.
TEST_P(SignalMidTone, LeavesTheSpeakerOffAndEnds)
{
    const int sig = GetParam();
    child c = start_child();
    std::vector<int32_t> tones = read_tones(c.events_fd, 5);  // the third tone is on
    ASSERT_EQ(tones.size(), 5u);
    ASSERT_NE(tones.back(), 0);
    kill(c.pid, sig);
    const std::vector<int32_t> rest = read_tones(c.events_fd, 1000);
    tones.insert(tones.end(), rest.begin(), rest.end());
    int status = 0;
    waitpid(c.pid, &status, 0);
    close(c.events_fd);
    EXPECT_EQ(tones.back(), 0) << "the speaker was left on";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), sig);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalMidTone, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const ::testing::TestParamInfo<int> &info) { return std::string(sigabbrev_np(info.param)); });

// Ctrl+Z silences the speaker before the process stops; after SIGCONT the
// pattern goes on with the next tone.
TEST(SpeakerProgram, SuspendSilencesAndContinueGoesOn)
{
    child c = start_child();
    std::vector<int32_t> tones = read_tones(c.events_fd, 5);
    ASSERT_EQ(tones.size(), 5u);
    kill(c.pid, SIGTSTP);
    int status = 0;
    ASSERT_EQ(waitpid(c.pid, &status, WUNTRACED), c.pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    const std::vector<int32_t> while_stopped = read_tones(c.events_fd, 1000, 200);
    tones.insert(tones.end(), while_stopped.begin(), while_stopped.end());
    EXPECT_EQ(tones.back(), 0) << "the speaker sounds on while stopped";

    kill(c.pid, SIGCONT);
    const std::vector<int32_t> after = read_tones(c.events_fd, 4);
    kill(c.pid, SIGKILL);
    waitpid(c.pid, nullptr, 0);
    close(c.events_fd);
    tones.insert(tones.end(), after.begin(), after.end());
    std::vector<int32_t> heard;
    for (int32_t t : tones)
        if (t != 0)
            heard.push_back(t);
    ASSERT_GE(heard.size(), 5u);
    // The cycle's first five tones (tools/pattern.txt).
    EXPECT_EQ(std::vector<int32_t>(heard.begin(), heard.begin() + 5),
              std::vector<int32_t>(std::begin(pattern_cycle_hz), std::begin(pattern_cycle_hz) + 5));
}

}  // namespace
