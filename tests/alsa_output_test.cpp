// SPDX-License-Identifier: MIT
// The ALSA output itself (alsa_output.cpp, its writer and pace), driven
// through its sound_output as the policy drives it, on a model PCM that
// stands in for libasound at the link: every snd_* call it makes lands here,
// on the test's own clock. The model takes a period at each boundary of its
// buffer, and may underrun, be suspended, refuse a write, hang, vanish, or
// run on while the program is stopped. What is checked is what the model
// saw: the frames written, when each tone is heard, and the calls that mend
// or restart the stream.

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "clock_time.h"
#include "outputs.h"

namespace {

const int64_t ms = 1000000;
const int64_t start_ns = 1000 * 1000 * ms + 999 * ms;  // just before a second turns
const uint32_t rate_hz = 48000;

int64_t ns_of_frames(int64_t frames)
{
    return frames * 1000000000LL / rate_hz;
}

enum fault {
    no_fault,
    state_xrun,       // the card underruns by itself (snd_pcm_state says so)
    write_epipe,      // a write finds it underrun
    state_suspended,  // the machine was suspended
    write_estrpipe,   // a write finds it suspended
    write_eagain,     // a write takes nothing
    write_short,      // a write takes half
    stopped,          // the program does not run for jump_ns; a plugin that ran dry says nothing
    stopped_stale,    // the same, and the plugin's first account after it is as old as the stop
    hang,             // the device takes nothing for jump_ns, then takes again
    disconnected,     // the device is gone
};

struct model_case {
    const char *name;
    fault what;
    int64_t at_ns;           // after the start
    int64_t jump_ns;         // stopped, hang: how long
    int64_t late_frames;     // hang: a stream made afresh is heard this much later
    bool plugin;             // runs on empty without an underrun (the pulse plugin)
};

enum call_kind { call_write, call_drop, call_prepare, call_recover };
struct call {
    call_kind kind;
    int64_t at_ns;
    int64_t arg;     // write: frames asked; recover: the code
    int64_t result;  // write: frames taken or the code
    bool silent;     // write: all zeros
};

struct model {
    model_case c{};
    int64_t now_ns = start_ns;
    bool jumped = false;
    bool fault_done = false;
    bool opened = false;

    snd_pcm_state_t state = SND_PCM_STATE_OPEN;
    int64_t buffer_frames = 0, period_frames = 0;
    int64_t fill = 0;
    int64_t boundary_ns = 0;     // the card's last period boundary
    int64_t latency_frames = 48; // heard this much after it plays
    int64_t most_fill = 0;
    int64_t overfull = 0;        // writes asked for more than there was room for

    std::vector<call> calls;
    std::vector<int64_t> onsets_ns;  // when each tone is heard to start
    int64_t zeros_run = 1 << 20;
    int64_t written = 0;
    int64_t stale_fill = -1;  // what the next snd_pcm_avail says the device holds, if not what it does
};

model m;  // one run at a time: the output's calls reach it through plain functions

int64_t since_start()
{
    return m.now_ns - start_ns;
}

bool fault_due(fault f)
{
    return m.c.what == f && !m.fault_done && since_start() >= m.c.at_ns;
}

bool hanging()
{
    return m.c.what == hang && since_start() >= m.c.at_ns && since_start() < m.c.at_ns + m.c.jump_ns;
}

// The card up to now: a period taken at each boundary; run dry, it underruns.
void advance()
{
    if (fault_due(state_xrun) && m.state == SND_PCM_STATE_RUNNING) {
        m.fault_done = true;
        m.state = SND_PCM_STATE_XRUN;
        m.fill = 0;
    }
    if (fault_due(state_suspended) && m.state == SND_PCM_STATE_RUNNING) {
        m.fault_done = true;
        m.state = SND_PCM_STATE_SUSPENDED;
        m.fill = 0;
    }
    if (fault_due(disconnected))
        m.state = SND_PCM_STATE_DISCONNECTED;
    const int64_t period_ns = ns_of_frames(m.period_frames);
    while (m.state == SND_PCM_STATE_RUNNING && m.boundary_ns + period_ns <= m.now_ns) {
        m.boundary_ns += period_ns;
        if (hanging())
            continue;
        m.fill -= m.period_frames;
        if (m.fill <= 0) {
            m.fill = 0;
            if (!m.c.plugin)
                m.state = SND_PCM_STATE_XRUN;
        }
    }
}

// When the frame `ahead` frames past what the card has taken is heard.
int64_t heard_ns(int64_t ahead)
{
    return m.boundary_ns + ns_of_frames(ahead + m.latency_frames);
}

}  // namespace

// The clock the output and its writer see: it moves only when they wait.
timespec clock_now()
{
    return timespec{time_t(m.now_ns / 1000000000LL), long(m.now_ns % 1000000000LL)};
}

int sleep_until(const timespec &t)
{
    const int64_t ns = int64_t(t.tv_sec) * 1000000000LL + t.tv_nsec;
    if (ns > m.now_ns)
        m.now_ns = ns;
    if ((m.c.what == stopped || m.c.what == stopped_stale) && !m.jumped && since_start() >= m.c.at_ns) {
        m.jumped = true;
        if (m.c.what == stopped_stale)
            m.stale_fill = std::max<int64_t>(m.fill - m.period_frames, 1);
        m.now_ns += m.c.jump_ns;
    }
    return 0;
}

// The watch ALSA's open asks whether to read its configuration afresh.
unsigned device_watch_generation()
{
    return 1;
}

bool device_watch_blind()
{
    return false;
}

// libasound, as far as the output calls it.
int snd_lib_error_set_handler(snd_lib_error_handler_t)
{
    return 0;
}

int snd_config_update_free_global()
{
    return 0;
}

const char *snd_strerror(int)
{
    return "model error";
}

int snd_pcm_open(snd_pcm_t **pcm, const char *, snd_pcm_stream_t, int)
{
    m.opened = true;
    m.state = SND_PCM_STATE_OPEN;
    *pcm = reinterpret_cast<snd_pcm_t *>(&m);
    return 0;
}

int snd_pcm_close(snd_pcm_t *)
{
    m.opened = false;
    return 0;
}

size_t snd_pcm_hw_params_sizeof()
{
    return 64;
}

size_t snd_pcm_sw_params_sizeof()
{
    return 64;
}

int snd_pcm_hw_params_any(snd_pcm_t *, snd_pcm_hw_params_t *)
{
    return 0;
}

int snd_pcm_hw_params_set_access(snd_pcm_t *, snd_pcm_hw_params_t *, snd_pcm_access_t)
{
    return 0;
}

int snd_pcm_hw_params_set_format(snd_pcm_t *, snd_pcm_hw_params_t *, snd_pcm_format_t)
{
    return 0;
}

int snd_pcm_hw_params_set_channels_near(snd_pcm_t *, snd_pcm_hw_params_t *, unsigned int *val)
{
    *val = 1;
    return 0;
}

int snd_pcm_hw_params_set_rate_near(snd_pcm_t *, snd_pcm_hw_params_t *, unsigned int *val, int *)
{
    *val = rate_hz;
    return 0;
}

int snd_pcm_hw_params_set_buffer_time_near(snd_pcm_t *, snd_pcm_hw_params_t *, unsigned int *val, int *)
{
    m.buffer_frames = int64_t(*val) * rate_hz / 1000000;
    return 0;
}

int snd_pcm_hw_params_set_period_time_near(snd_pcm_t *, snd_pcm_hw_params_t *, unsigned int *val, int *)
{
    m.period_frames = int64_t(*val) * rate_hz / 1000000;
    return 0;
}

int snd_pcm_hw_params(snd_pcm_t *, snd_pcm_hw_params_t *)
{
    m.state = SND_PCM_STATE_PREPARED;
    return 0;
}

int snd_pcm_hw_params_get_buffer_size(const snd_pcm_hw_params_t *, snd_pcm_uframes_t *val)
{
    *val = snd_pcm_uframes_t(m.buffer_frames);
    return 0;
}

int snd_pcm_hw_params_get_period_size(const snd_pcm_hw_params_t *, snd_pcm_uframes_t *frames, int *)
{
    *frames = snd_pcm_uframes_t(m.period_frames);
    return 0;
}

int snd_pcm_sw_params_current(snd_pcm_t *, snd_pcm_sw_params_t *)
{
    return 0;
}

int snd_pcm_sw_params_get_boundary(const snd_pcm_sw_params_t *, snd_pcm_uframes_t *val)
{
    *val = snd_pcm_uframes_t(1) << 40;
    return 0;
}

int snd_pcm_sw_params_set_start_threshold(snd_pcm_t *, snd_pcm_sw_params_t *, snd_pcm_uframes_t)
{
    return 0;
}

int snd_pcm_sw_params_set_avail_min(snd_pcm_t *, snd_pcm_sw_params_t *, snd_pcm_uframes_t)
{
    return 0;
}

int snd_pcm_sw_params_set_silence_threshold(snd_pcm_t *, snd_pcm_sw_params_t *, snd_pcm_uframes_t)
{
    return 0;
}

int snd_pcm_sw_params_set_silence_size(snd_pcm_t *, snd_pcm_sw_params_t *, snd_pcm_uframes_t)
{
    return 0;
}

int snd_pcm_sw_params(snd_pcm_t *, snd_pcm_sw_params_t *)
{
    return 0;
}

snd_pcm_state_t snd_pcm_state(snd_pcm_t *)
{
    advance();
    return m.state;
}

snd_pcm_sframes_t snd_pcm_avail(snd_pcm_t *)
{
    advance();
    switch (m.state) {
    case SND_PCM_STATE_XRUN:
        return -EPIPE;
    case SND_PCM_STATE_SUSPENDED:
        return -ESTRPIPE;
    case SND_PCM_STATE_DISCONNECTED:
        return -ENODEV;
    default:
        if (m.stale_fill >= 0) {
            const int64_t stale = m.stale_fill;
            m.stale_fill = -1;
            return m.buffer_frames - stale;
        }
        return m.buffer_frames - m.fill;
    }
}

snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t *, const void *buffer, snd_pcm_uframes_t size)
{
    advance();
    const auto frames = int64_t(size);
    const auto *samples = static_cast<const int16_t *>(buffer);
    bool silent = true;
    for (int64_t i = 0; i < frames; ++i)
        silent = silent && samples[i] == 0;
    call w = {call_write, since_start(), frames, 0, silent};
    snd_pcm_sframes_t result = 0;
    if (fault_due(write_epipe) || fault_due(write_estrpipe)) {
        m.fault_done = true;
        m.state = m.c.what == write_epipe ? SND_PCM_STATE_XRUN : SND_PCM_STATE_SUSPENDED;
        m.fill = 0;
    }
    int64_t room = m.buffer_frames - m.fill;
    if (fault_due(write_eagain)) {
        m.fault_done = true;
        room = 0;
    }
    if (m.state == SND_PCM_STATE_XRUN) {
        result = -EPIPE;
    } else if (m.state == SND_PCM_STATE_SUSPENDED) {
        result = -ESTRPIPE;
    } else if (m.state == SND_PCM_STATE_DISCONNECTED) {
        result = -ENODEV;
    } else if (m.state != SND_PCM_STATE_PREPARED && m.state != SND_PCM_STATE_RUNNING) {
        result = -EBADFD;
    } else if (room == 0) {
        result = -EAGAIN;
    } else {
        if (frames > room)
            ++m.overfull;
        int64_t n = std::min(frames, room);
        if (fault_due(write_short)) {
            m.fault_done = true;
            n = frames / 2;
        }
        if (m.state == SND_PCM_STATE_PREPARED) {
            m.state = SND_PCM_STATE_RUNNING;
            m.boundary_ns = m.now_ns;
        }
        for (int64_t i = 0; i < n; ++i) {
            if (samples[i] == 0) {
                ++m.zeros_run;
                continue;
            }
            if (m.zeros_run >= 480)
                m.onsets_ns.push_back(heard_ns(m.fill + i));
            m.zeros_run = 0;
        }
        m.fill += n;
        m.written += n;
        m.most_fill = std::max(m.most_fill, m.fill);
        result = n;
    }
    w.result = result;
    m.calls.push_back(w);
    return result;
}

int snd_pcm_recover(snd_pcm_t *, int err, int)
{
    advance();
    m.calls.push_back({call_recover, since_start(), err, 0, false});
    if (err != -EPIPE && err != -ESTRPIPE)
        return err;
    m.state = SND_PCM_STATE_PREPARED;
    m.fill = 0;
    return 0;
}

int snd_pcm_drop(snd_pcm_t *)
{
    advance();
    m.calls.push_back({call_drop, since_start(), 0, 0, false});
    if (m.state == SND_PCM_STATE_DISCONNECTED)
        return -ENODEV;
    m.state = SND_PCM_STATE_SETUP;
    m.fill = 0;
    return 0;
}

int snd_pcm_prepare(snd_pcm_t *)
{
    advance();
    m.calls.push_back({call_prepare, since_start(), 0, 0, false});
    if (m.state == SND_PCM_STATE_DISCONNECTED)
        return -ENODEV;
    // A stream made afresh after a hang may be heard later than the old one.
    if (m.c.what == hang && since_start() >= m.c.at_ns)
        m.latency_frames = 48 + m.c.late_frames;
    m.state = SND_PCM_STATE_PREPARED;
    m.fill = 0;
    return 0;
}

int snd_pcm_delay(snd_pcm_t *, snd_pcm_sframes_t *delayp)
{
    advance();
    if (m.state != SND_PCM_STATE_RUNNING && m.state != SND_PCM_STATE_PREPARED)
        return -EBADFD;
    // What is queued and what is played meanwhile: from the boundary to now.
    const int64_t played = (m.now_ns - m.boundary_ns) * rate_hz / 1000000000LL;
    *delayp = snd_pcm_sframes_t(m.fill - (m.state == SND_PCM_STATE_RUNNING ? played : 0) + m.latency_frames);
    return 0;
}

namespace {

// What a run returned: the first error code, and when.
struct run_result {
    int err = 0;
    int64_t err_at_ns = -1;
};

// The pattern through alsa_output for run_ns: tones of 50 ms and rests of 20 ms.
run_result run(const model_case &c, int64_t run_ns)
{
    m = model();
    m.c = c;
    run_result r;
    EXPECT_EQ(alsa_output.open(alsa_output.device), 0);
    const uint16_t chord[] = {440, 554, 659};
    for (int i = 0; since_start() < run_ns; ++i) {
        int err = alsa_output.tone(chord[i % 3], 50);
        if (err == 0)
            err = alsa_output.rest(20);
        if (err < 0) {
            r.err = err;
            r.err_at_ns = since_start();
            break;
        }
    }
    alsa_output.close();
    return r;
}

size_t count(call_kind kind, int64_t from_ns = 0)
{
    size_t n = 0;
    for (const call &k : m.calls)
        n += k.kind == kind && k.at_ns >= from_ns;
    return n;
}

// Tones heard from from_ns on are 70 ms apart, to within a frame.
void expect_on_pattern(int64_t from_ns)
{
    size_t checked = 0;
    for (size_t i = 1; i < m.onsets_ns.size(); ++i) {
        if (m.onsets_ns[i - 1] - start_ns < from_ns)
            continue;
        EXPECT_NEAR(double(m.onsets_ns[i] - m.onsets_ns[i - 1]), 70.0 * ms, 1e9 / rate_hz)
            << "tone " << i << " heard at " << (m.onsets_ns[i] - start_ns) / 1e6 << " ms";
        ++checked;
    }
    EXPECT_GT(checked, 10u);
}

// Where the tone heard nearest to t_ns sits against the first tone's grid, in ns.
int64_t off_grid_ns(int64_t t_ns)
{
    const int64_t first = m.onsets_ns.front();
    for (const int64_t o : m.onsets_ns)
        if (o - start_ns >= t_ns) {
            const int64_t step = 70 * ms;
            const int64_t rel = (o - first) % step;
            return rel > step / 2 ? rel - step : rel;
        }
    ADD_FAILURE() << "no tone after " << t_ns / 1e6 << " ms";
    return 0;
}

// The frames that went in writes made before t_ns.
int64_t written_before(const std::vector<call> &calls, int64_t t_ns)
{
    int64_t n = 0;
    for (const call &k : calls)
        if (k.kind == call_write && k.at_ns < t_ns && k.result > 0)
            n += k.result;
    return n;
}

}  // namespace

TEST(alsa_output, steady_play_keeps_the_buffer_and_the_pace)
{
    const run_result r = run({"steady", no_fault, 0, 0, 0, false}, 10000 * ms);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(count(call_recover), 0u);
    EXPECT_EQ(count(call_drop), 1u);  // the close
    EXPECT_EQ(m.overfull, 0);
    EXPECT_LE(m.most_fill, m.buffer_frames);
    expect_on_pattern(0);
    // The clock and the card agree: all that was written was written in its time.
    EXPECT_NEAR(double(m.written), double(since_start()) * rate_hz / 1e9, double(m.buffer_frames));
    // The first tone is heard at once.
    EXPECT_LT(m.onsets_ns.front() - start_ns, 2 * ms);
}

// A fault that the output mends by itself: the stream is made afresh, and the
// pattern goes on, no error to the caller.
struct mend_case {
    model_case c;
    int recover_err;      // what snd_pcm_recover is called with (0: not)
    size_t drops;         // snd_pcm_drop calls after the fault, the close's included
    int64_t frames_lost;  // against a steady run's frames written: at most
    int failed_writes;    // writes refused: the fault's own, if it comes at a write
};

void PrintTo(const mend_case &c, std::ostream *os)
{
    *os << c.c.name;
}

class alsa_mend : public testing::TestWithParam<mend_case> {};

TEST_P(alsa_mend, pattern_goes_on)
{
    const mend_case &mc = GetParam();
    const int64_t run_ns = 3000 * ms;
    run({"steady", no_fault, 0, 0, 0, mc.c.plugin}, run_ns);
    const int64_t steady_written = m.written;
    const run_result r = run(mc.c, run_ns);
    EXPECT_EQ(r.err, 0);
    EXPECT_TRUE(m.fault_done || m.jumped || mc.c.what == hang);
    size_t recovers = 0;
    for (const call &k : m.calls)
        if (k.kind == call_recover) {
            EXPECT_EQ(k.arg, mc.recover_err);
            ++recovers;
        }
    EXPECT_EQ(recovers, mc.recover_err ? 1u : 0u);
    EXPECT_EQ(count(call_drop, mc.c.at_ns), mc.drops);
    // Each drop but the close's is followed by a prepare before the next write.
    for (size_t i = 0; i + 1 < m.calls.size(); ++i) {
        if (m.calls[i].kind == call_drop) {
            EXPECT_EQ(m.calls[i + 1].kind, call_prepare) << "after the drop at " << m.calls[i].at_ns / 1e6 << " ms";
        }
    }
    EXPECT_EQ(m.overfull, 0);
    // A fault the look finds is mended before anything is written into it.
    int failed = 0;
    for (const call &k : m.calls)
        failed += k.kind == call_write && k.result < 0;
    EXPECT_EQ(failed, mc.failed_writes);
    EXPECT_GE(m.written, steady_written - mc.frames_lost - m.buffer_frames);
    expect_on_pattern(mc.c.at_ns + mc.c.jump_ns + 300 * ms);
}

const mend_case mend_cases[] = {
    {{"underrun", state_xrun, 1000 * ms, 0, 0, false}, -EPIPE, 1, 1440, 0},
    {{"underrun_at_write", write_epipe, 1000 * ms, 0, 0, false}, -EPIPE, 1, 1440, 1},
    {{"suspend", state_suspended, 1000 * ms, 0, 0, false}, -ESTRPIPE, 1, 1440, 0},
    {{"suspend_at_write", write_estrpipe, 1000 * ms, 0, 0, false}, -ESTRPIPE, 1, 1440, 1},
    {{"write_takes_nothing", write_eagain, 1000 * ms, 0, 0, false}, 0, 1, 720, 1},
    {{"short_write", write_short, 1000 * ms, 0, 0, false}, 0, 1, 720, 0},
    // The plugin ran dry while the program was stopped and says nothing of
    // it: the stream starts afresh rather than be fed into a stale underrun.
    {{"stopped_past_the_grid", stopped, 1000 * ms, 400 * ms, 0, true}, 0, 2, 400 * 48, 0},
    {{"stopped_stale_account", stopped_stale, 1000 * ms, 400 * ms, 0, true}, 0, 2, 400 * 48, 0},
    // Hung, then taking again: dropped when it takes, again after the settle.
    {{"hang", hang, 1000 * ms, 300 * ms, 0, false}, 0, 3, 400 * 48, 0},
};

INSTANTIATE_TEST_SUITE_P(alsa_output, alsa_mend, testing::ValuesIn(mend_cases),
                         [](const testing::TestParamInfo<mend_case> &i) { return std::string(i.param.c.name); });

// A write that takes nothing, or only some: what did not go is dropped, not
// offered again, and its time is kept.
class alsa_dropped : public testing::TestWithParam<fault> {};

TEST_P(alsa_dropped, rest_of_the_piece_dropped)
{
    const int64_t run_ns = 2000 * ms;
    run({"steady", no_fault, 0, 0, 0, false}, run_ns);
    const std::vector<call> steady = m.calls;
    const run_result r = run({"dropped", GetParam(), 1000 * ms, 0, 0, false}, run_ns);
    EXPECT_EQ(r.err, 0);
    size_t i = 0;
    while (i < m.calls.size() && m.calls[i].at_ns < 1000 * ms)
        ++i;
    ASSERT_GE(steady.size(), i + 8);
    ASSERT_GE(m.calls.size(), i + 8);
    const int64_t lost = m.calls[i].arg - std::max<int64_t>(m.calls[i].result, 0);
    EXPECT_GT(lost, 0);
    // The writes after it are the steady run's pieces.
    for (size_t k = i + 1; k < i + 8; ++k)
        EXPECT_EQ(m.calls[k].arg, steady[k].arg) << "write " << k;
    // By a moment well after, as much went as in the steady run, less what
    // was dropped, to within a piece.
    EXPECT_NEAR(double(written_before(m.calls, 1800 * ms)), double(written_before(steady, 1800 * ms) - lost), 720.0);
}

INSTANTIATE_TEST_SUITE_P(alsa_output, alsa_dropped, testing::Values(write_eagain, write_short),
                         [](const testing::TestParamInfo<fault> &i) {
                             return std::string(i.param == write_eagain ? "takes_nothing" : "takes_half");
                         });

// Whatever the plugin says it holds: what it held at the stop was played
// long since, and counted as still held it put the pattern after it, later
// than the sound, so that the device ran dry inside the first tone.
class alsa_stopped : public testing::TestWithParam<fault> {};

TEST_P(alsa_stopped, past_the_grid_starts_afresh_before_writing)
{
    run({"stopped", GetParam(), 1000 * ms, 400 * ms, 0, true}, 2000 * ms);
    // The first thing done after the stop is the drop and the prepare.
    size_t i = 0;
    while (i < m.calls.size() && m.calls[i].at_ns < 1000 * ms + 400 * ms)
        ++i;
    ASSERT_LT(i + 2, m.calls.size());
    EXPECT_EQ(m.calls[i].kind, call_drop);
    EXPECT_EQ(m.calls[i + 1].kind, call_prepare);
    EXPECT_EQ(m.calls[i + 2].kind, call_write);
}

INSTANTIATE_TEST_SUITE_P(alsa_output, alsa_stopped, testing::Values(stopped, stopped_stale),
                         [](const testing::TestParamInfo<fault> &i) {
                             return std::string(i.param == stopped ? "ran_dry" : "stale_account");
                         });

// After a hang the pattern is back on its grid: dropped when the device takes
// again, the pad after the settle, and the silence after the pad shortened
// by what the new stream is heard late.
class alsa_hang : public testing::TestWithParam<int64_t> {};

TEST_P(alsa_hang, back_on_the_grid)
{
    const int64_t late_frames = GetParam();
    const int64_t hang_at = 1000 * ms, hang_ns = 300 * ms;
    run({"hang", hang, hang_at, hang_ns, late_frames, false}, 3000 * ms);
    // Drop and prepare when it takes again, then again after the settle, and
    // then a write of silence: the pad.
    std::vector<size_t> drops;
    for (size_t i = 0; i < m.calls.size(); ++i)
        if (m.calls[i].kind == call_drop && m.calls[i].at_ns >= hang_at)
            drops.push_back(i);
    ASSERT_EQ(drops.size(), 3u);
    const call &taken = m.calls[drops[0]], &settled = m.calls[drops[1]];
    EXPECT_GE(taken.at_ns, hang_at + hang_ns);
    EXPECT_LE(taken.at_ns, hang_at + hang_ns + 2 * ms);
    // The settle ends at the first piece after its 40 ms.
    EXPECT_GE(settled.at_ns - taken.at_ns, 40 * ms);
    EXPECT_LE(settled.at_ns - taken.at_ns, 40 * ms + 16 * ms);
    ASSERT_LT(drops[1] + 3, m.calls.size());
    EXPECT_EQ(m.calls[drops[1] + 1].kind, call_prepare);
    const call &pad = m.calls[drops[1] + 2];
    EXPECT_EQ(pad.kind, call_write);
    EXPECT_TRUE(pad.silent);
    EXPECT_GT(pad.arg, 0);
    // The first tone after it, heard on the grid of the tones before the hang.
    EXPECT_NEAR(double(off_grid_ns(settled.at_ns)), 0.0, 1.5 * ms)
        << "the first tone after the hang, " << late_frames << " frames late";
    expect_on_pattern(settled.at_ns);
}

INSTANTIATE_TEST_SUITE_P(alsa_output, alsa_hang, testing::Values(0, 240),
                         [](const testing::TestParamInfo<int64_t> &i) {
                             return "heard_late_" + std::to_string(i.param) + "_frames";
                         });

TEST(alsa_output, gone_device_is_an_error)
{
    const run_result r = run({"disconnected", disconnected, 1000 * ms, 0, 0, false}, 3000 * ms);
    EXPECT_LT(r.err, 0);
    EXPECT_GE(r.err_at_ns, 1000 * ms);
    EXPECT_LE(r.err_at_ns, 1100 * ms);
    EXPECT_NE(alsa_output.error_text(r.err), nullptr);
    // Found by the look, before anything is written into it.
    for (const call &k : m.calls)
        EXPECT_FALSE(k.kind == call_write && k.result == -ENODEV) << "a write at " << k.at_ns / 1e6 << " ms";
}
