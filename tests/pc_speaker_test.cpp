// SPDX-License-Identifier: MIT
#include "pc_speaker.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <linux/input.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Every test starts and ends with no speaker open, whatever it left behind.
class PcSpeaker : public ::testing::Test {
protected:
    void SetUp() override { speaker_close(); }
    void TearDown() override { speaker_close(); }
};

// A pipe whose read end never blocks: a missing close shows up as "no EOF"
// instead of a hung test.
struct stand_in {
    int read_fd = -1;
    int write_fd = -1;
    stand_in()
    {
        int p[2];
        if (pipe2(p, O_CLOEXEC) == 0) {
            read_fd = p[0];
            write_fd = p[1];
            fcntl(read_fd, F_SETFL, O_NONBLOCK);
        }
    }
    // The speaker goes first: its last "off" into a pipe with no reader
    // would be a SIGPIPE.
    ~stand_in()
    {
        speaker_close();
        close(read_fd);
    }
};

// Reads what is there, up to EOF; *eof says whether the writer is gone.
std::vector<input_event> read_events(int fd, bool *eof)
{
    std::vector<char> bytes;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    *eof = n == 0;
    EXPECT_EQ(bytes.size() % sizeof(input_event), 0u) << "a torn event record";
    const auto *first = reinterpret_cast<const input_event *>(bytes.data());
    return std::vector<input_event>(first, first + bytes.size() / sizeof(input_event));
}

// Each tone or silence is an EV_SND/SND_TONE event closed by a SYN_REPORT.
std::vector<int32_t> tones_of(const std::vector<input_event> &events)
{
    std::vector<int32_t> tones;
    EXPECT_EQ(events.size() % 2, 0u);
    for (size_t i = 0; i + 1 < events.size(); i += 2) {
        EXPECT_EQ(events[i].type, EV_SND) << "record " << i;
        EXPECT_EQ(events[i].code, SND_TONE) << "record " << i;
        EXPECT_EQ(events[i + 1].type, EV_SYN) << "record " << i + 1;
        EXPECT_EQ(events[i + 1].code, SYN_REPORT) << "record " << i + 1;
        EXPECT_EQ(events[i + 1].value, 0) << "record " << i + 1;
        tones.push_back(events[i].value);
    }
    return tones;
}

// The descriptor number the next open() would get: it moves if one leaks.
int next_free_fd()
{
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(fd);
    return fd;
}

std::string make_regular_file()
{
    const char *dir = getenv("TMPDIR");
    std::string path = std::string(dir ? dir : "/tmp") + "/pc_speaker_test.XXXXXX";
    const int fd = mkstemp(&path[0]);
    EXPECT_GE(fd, 0);
    close(fd);
    return path;
}

TEST_F(PcSpeaker, EventToneSequenceArrivesInOrderAndCloseSilences)
{
    stand_in pipe;
    ASSERT_EQ(speaker_use_fd(pipe.write_fd, speaker_event), 0);
    const uint16_t played_hz[] = {440, 100, 6400, 0, 1000};
    for (uint16_t f : played_hz)
        ASSERT_EQ(speaker_tone(f), 0) << f << " Hz";
    speaker_close();

    bool eof = false;
    const std::vector<int32_t> heard = tones_of(read_events(pipe.read_fd, &eof));
    EXPECT_EQ(heard, (std::vector<int32_t>{440, 100, 6400, 0, 1000, 0}));
    EXPECT_TRUE(eof) << "speaker_close left the descriptor open";
    EXPECT_EQ(speaker_tone(440), -EBADF);
}

TEST_F(PcSpeaker, SilenceFromSignalWritesTheOffEventAndKeepsTheSpeaker)
{
    stand_in pipe;
    ASSERT_EQ(speaker_use_fd(pipe.write_fd, speaker_event), 0);
    ASSERT_EQ(speaker_tone(880), 0);
    speaker_silence_from_signal();
    speaker_silence_from_signal();
    ASSERT_EQ(speaker_tone(440), 0);

    bool eof = true;
    EXPECT_EQ(tones_of(read_events(pipe.read_fd, &eof)), (std::vector<int32_t>{880, 0, 0, 440}));
    EXPECT_FALSE(eof) << "the signal path must not close anything";
}

TEST_F(PcSpeaker, SilenceFromSignalLeavesErrnoAlone)
{
    // With no speaker, and with one whose write fails (EBADF on a read-only fd).
    errno = EDOM;
    speaker_silence_from_signal();
    EXPECT_EQ(errno, EDOM);

    const int read_only = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(speaker_use_fd(read_only, speaker_event), 0);
    errno = EDOM;
    speaker_silence_from_signal();
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(speaker_tone(440), -EBADF) << "the failure itself is still reported to a normal caller";
}

TEST_F(PcSpeaker, SecondSpeakerIsRefusedAndTheFirstKeepsPlaying)
{
    stand_in first, second;
    ASSERT_EQ(speaker_use_fd(first.write_fd, speaker_event), 0);
    EXPECT_EQ(speaker_use_fd(second.write_fd, speaker_event), -EBUSY);
    EXPECT_EQ(speaker_open_event("/dev/null"), -EBUSY);
    ASSERT_EQ(speaker_tone(440), 0);
    speaker_close();

    bool eof = false;
    EXPECT_EQ(tones_of(read_events(first.read_fd, &eof)), (std::vector<int32_t>{440, 0}));
    EXPECT_TRUE(read_events(second.read_fd, &eof).empty());
    close(second.write_fd);
}

TEST_F(PcSpeaker, ConsoleKindUsesTheIoctlNotWrites)
{
    // A pipe is no console: the ioctl's ENOTTY comes back, and no event
    // records may end up in it by mistake, not even from the silencing paths.
    stand_in pipe;
    ASSERT_EQ(speaker_use_fd(pipe.write_fd, speaker_console), 0);
    EXPECT_EQ(speaker_tone(440), -ENOTTY);
    EXPECT_EQ(speaker_tone(0), -ENOTTY);
    speaker_silence_from_signal();
    speaker_close();

    bool eof = false;
    EXPECT_TRUE(read_events(pipe.read_fd, &eof).empty());
    EXPECT_TRUE(eof);
}

struct refused_open {
    const char *what;
    std::string path;
    int event_error;
    int console_error;
};

TEST_F(PcSpeaker, OpeningRefusesWhatIsNotASpeakerAndLeavesNothingOpen)
{
    const std::string regular = make_regular_file();
    const refused_open cases[] = {
        {"missing path", "/nonexistent/pcspkr-event", -ENOENT, -ENOENT},
        {"regular file", regular, -ENODEV, -ENOTTY},
        {"/dev/null (a character device, but no input device or terminal)", "/dev/null", -ENOTTY, -ENOTTY},
    };
    for (const refused_open &c : cases) {
        const int free_fd = next_free_fd();
        EXPECT_EQ(speaker_open_event(c.path.c_str()), c.event_error) << c.what;
        EXPECT_EQ(speaker_open_console(c.path.c_str()), c.console_error) << c.what;
        EXPECT_EQ(next_free_fd(), free_fd) << c.what << ": a descriptor leaked";
        EXPECT_EQ(speaker_tone(440), -EBADF) << c.what << ": left a speaker open";
    }
    unlink(regular.c_str());
}

TEST(ConsoleDivisor, Table)
{
    const struct {
        uint16_t frequency_hz;
        uint32_t divisor;
    } cases[] = {
        {0, 0},           // silence, never a division by zero
        {100, 11931},
        {440, 2711},      // truncated: 2712 would come back from the kernel as 439 Hz
        {1000, 1193},
        {6400, 186},
        {19, 62799},      // the lowest that fits the timer's 16-bit counter
        {18, 65535},      // 66287 would not: held at the counter's limit
        {1, 65535},
        {65535, 18},
    };
    for (const auto &c : cases)
        EXPECT_EQ(console_divisor(c.frequency_hz), c.divisor) << c.frequency_hz << " Hz";
}

void silence_and_die(int sig)
{
    speaker_silence_from_signal();
    raise(sig);  // SA_RESETHAND: delivered with the default action on return
}

TEST(PcSpeakerSignal, HandlerSilencesTheToneBeforeTheProcessDies)
{
    // The child says "ready" on a pipe of its own once the tone is on, so
    // the parent never waits on the records themselves: whatever the child
    // writes, the parent reads it all at EOF.
    int records[2], ready[2];
    ASSERT_EQ(pipe(records), 0);
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(records[0]);
        close(ready[0]);
        struct sigaction sa = {};
        sa.sa_handler = silence_and_die;
        sa.sa_flags = SA_RESETHAND;
        sigemptyset(&sa.sa_mask);
        if (sigaction(SIGTERM, &sa, nullptr) != 0 || speaker_use_fd(records[1], speaker_event) != 0 ||
            speaker_tone(440) != 0 || write(ready[1], "r", 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    close(records[1]);
    close(ready[1]);

    char r;
    const bool child_ready = read(ready[0], &r, 1) == 1;
    close(ready[0]);
    if (child_ready)
        kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(child_ready) << "the child could not turn the tone on, status " << status;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;

    bool eof = false;
    EXPECT_EQ(tones_of(read_events(records[0], &eof)), (std::vector<int32_t>{440, 0}));
    EXPECT_TRUE(eof);
    close(records[0]);
}

TEST_F(PcSpeaker, RealBeeperPassesTheOpeningChecks)
{
    const char *path = "/dev/input/by-path/platform-pcspkr-event-spkr";
    if (access(path, W_OK) != 0)
        GTEST_SKIP() << "no writable PC speaker event device here";
    ASSERT_EQ(speaker_open_event(path), 0);
    EXPECT_EQ(speaker_tone(0), 0);
}

}  // namespace
