// SPDX-License-Identifier: MIT
// The WASAPI output itself (wasapi_output.cpp, its writer and pace), driven
// through its sound_output as the policy drives it, on a model engine that
// stands in for the system's at the link: the enumerator, the endpoint and
// its audio client are the test's own objects, on the test's own clock. The
// model engine takes a period from the buffer at each period's end; it may
// be stopped with the program (as Wine's, which runs in its process), lose
// its device, or be replaced as the default. What is checked is what it
// heard: each tone, when, and in the mixer's format.

#include <windows.h>
#include <audioclient.h>
#include <audiopolicy.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "clock_time.h"
#include "endpoints.h"
#include "outputs.h"
#include "process_end.h"

namespace {

const int64_t ms = 1000000;
const int64_t start_ns = 1000 * 1000 * ms;
const uint32_t rate_hz = 48000;
const int64_t period_frames = 480;  // 10 ms
const int64_t buffer_frames = 2880;

// Written by the test and the model's calls; read by the output through them.
int64_t now_ns = start_ns;
bool engine_runs_with_program = true;  // a stop of the program stops the engine too

struct heard_frame {
    int64_t at_ns;
    float left, right;
};

// One endpoint's engine: its buffer, what it played, its faults.
struct engine {
    bool float_format = true;
    uint32_t channels = 2;
    std::vector<float> buffer;  // frames × channels, of what the client wrote, as floats
    int64_t taken_to_ns = 0;    // the engine has taken every period ending by then
    bool running = false;
    bool invalidated = false;
    HANDLE event = nullptr;
    int64_t most_padding = 0;
    std::vector<heard_frame> heard;
    int activations = 0;
};
engine engines[2];
int default_engine = 0;
bool default_changed = false;

// The engine takes whole periods up to now, each at its end.
void run_engine(engine &e)
{
    while (e.taken_to_ns + ns_between({0, 0}, {0, long(period_frames * 1000000000LL / rate_hz)}) <= now_ns) {
        e.taken_to_ns += period_frames * 1000000000LL / rate_hz;
        if (!e.running)
            continue;
        const size_t n = std::min<size_t>(size_t(period_frames), e.buffer.size() / e.channels);
        for (size_t i = 0; i < size_t(period_frames); ++i) {
            const int64_t at = e.taken_to_ns - (period_frames - int64_t(i)) * 1000000000LL / rate_hz;
            if (i < n)
                e.heard.push_back({at, e.buffer[i * e.channels], e.buffer[i * e.channels + e.channels - 1]});
            else
                e.heard.push_back({at, 0.0f, 0.0f});
        }
        e.buffer.erase(e.buffer.begin(), e.buffer.begin() + long(n * e.channels));
    }
}

struct model_session : IAudioSessionControl {
    std::wstring name, icon;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void **) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetState(AudioSessionState *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDisplayName(LPWSTR *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetDisplayName(LPCWSTR v, LPCGUID) override
    {
        name = v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetIconPath(LPWSTR *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetIconPath(LPCWSTR v, LPCGUID) override
    {
        icon = v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetGroupingParam(GUID *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetGroupingParam(LPCGUID, LPCGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RegisterAudioSessionNotification(IAudioSessionEvents *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnregisterAudioSessionNotification(IAudioSessionEvents *) override
    {
        return E_NOTIMPL;
    }
} session;

struct model_render : IAudioRenderClient {
    engine *e = nullptr;
    std::vector<BYTE> staged;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void **) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 frames, BYTE **data) override
    {
        run_engine(*e);
        if (int64_t(e->buffer.size() / e->channels) + frames > buffer_frames)
            return AUDCLNT_E_BUFFER_TOO_LARGE;
        staged.assign(size_t(frames) * e->channels * (e->float_format ? 4 : 2), 0);
        *data = staged.data();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames, DWORD flags) override
    {
        for (size_t i = 0; i < size_t(frames) * e->channels; ++i) {
            float v = 0.0f;
            if (!(flags & AUDCLNT_BUFFERFLAGS_SILENT))
                v = e->float_format ? reinterpret_cast<float *>(staged.data())[i]
                                    : float(reinterpret_cast<int16_t *>(staged.data())[i]) / 32768.0f;
            e->buffer.push_back(v);
        }
        e->most_padding = std::max(e->most_padding, int64_t(e->buffer.size() / e->channels));
        return S_OK;
    }
};
model_render renders[2];

struct model_client : IAudioClient {
    engine *e = nullptr;
    model_render *render = nullptr;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void **) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE, DWORD, REFERENCE_TIME, REFERENCE_TIME,
                                         const WAVEFORMATEX *f, LPCGUID) override
    {
        e->channels = f->nChannels;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32 *frames) override
    {
        *frames = UINT32(buffer_frames);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME *hns) override
    {
        *hns = 100000;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32 *frames) override
    {
        if (e->invalidated)
            return AUDCLNT_E_DEVICE_INVALIDATED;
        run_engine(*e);
        *frames = UINT32(e->buffer.size() / e->channels);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX *, WAVEFORMATEX **) override
    {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX **out) override
    {
        auto *f = static_cast<WAVEFORMATEXTENSIBLE *>(CoTaskMemAlloc(sizeof(WAVEFORMATEXTENSIBLE)));
        *f = {};
        f->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        f->Format.nChannels = WORD(e->channels);
        f->Format.nSamplesPerSec = rate_hz;
        f->Format.wBitsPerSample = e->float_format ? 32 : 16;
        f->Format.nBlockAlign = WORD(f->Format.nChannels * f->Format.wBitsPerSample / 8);
        f->Format.nAvgBytesPerSec = rate_hz * f->Format.nBlockAlign;
        f->Format.cbSize = 22;
        f->Samples.wValidBitsPerSample = f->Format.wBitsPerSample;
        f->SubFormat = {DWORD(e->float_format ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM), 0x0000, 0x0010,
                        {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
        *out = &f->Format;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME *default_hns, REFERENCE_TIME *least_hns) override
    {
        if (default_hns)
            *default_hns = 100000;
        if (least_hns)
            *least_hns = 30000;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Start() override
    {
        run_engine(*e);
        e->running = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override
    {
        run_engine(*e);
        e->running = false;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override
    {
        e->buffer.clear();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE h) override
    {
        e->event = h;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetService(REFIID iid, void **out) override
    {
        if (iid == __uuidof(IAudioRenderClient))
            *out = static_cast<IAudioRenderClient *>(render);
        else if (iid == __uuidof(IAudioSessionControl))
            *out = static_cast<IAudioSessionControl *>(&session);
        else
            return E_NOINTERFACE;
        return S_OK;
    }
};
model_client clients[2];

struct model_device : IMMDevice {
    int index = 0;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void **) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE Activate(REFIID, DWORD, PROPVARIANT *, void **out) override
    {
        engines[index].activations++;
        *out = static_cast<IAudioClient *>(&clients[index]);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore **) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetState(DWORD *) override { return E_NOTIMPL; }
};
model_device devices[2];

struct model_enumerator : IMMDeviceEnumerator {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void **) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow, DWORD, IMMDeviceCollection **) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow, ERole, IMMDevice **out) override
    {
        if (default_engine < 0)
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        *out = &devices[default_engine];
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR, IMMDevice **) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient *) override
    {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient *) override
    {
        return S_OK;
    }
} enumerator;

timespec time_of(int64_t ns)
{
    return timespec{time_t(ns / 1000000000LL), long(ns % 1000000000LL)};
}

// The next period's end of the default engine, after now.
int64_t next_take_ns()
{
    const int64_t period_ns = period_frames * 1000000000LL / rate_hz;
    return engines[default_engine].taken_to_ns + period_ns;
}

}  // namespace

// The link seams the output calls, all on the test's clock and model.
IMMDeviceEnumerator *endpoints(HRESULT &hr)
{
    hr = S_OK;
    return &enumerator;
}

bool endpoint_default_changed()
{
    const bool was = default_changed;
    default_changed = false;
    return was;
}

timespec clock_now()
{
    return time_of(now_ns);
}

int wait_until_or(const timespec &until, HANDLE also)
{
    const int64_t until_ns = ns_between({0, 0}, until);
    int64_t to = std::max(now_ns, until_ns);
    if (also && next_take_ns() < to)
        to = std::max(now_ns, next_take_ns());
    now_ns = to;
    return 0;
}

int sleep_until(const timespec &t)
{
    return wait_until_or(t, nullptr);
}

namespace {

class WasapiOutput : public ::testing::Test {
protected:
    void SetUp() override
    {
        now_ns = start_ns;
        default_engine = 0;
        default_changed = false;
        for (int i = 0; i < 2; ++i) {
            engines[i] = engine{};
            engines[i].taken_to_ns = start_ns;
            clients[i].e = renders[i].e = &engines[i];
            clients[i].render = &renders[i];
            devices[i].index = i;
        }
    }
    void TearDown() override { wasapi_output.close(); }

    // Plays tones of the cycle's first frequencies, tone and rest, n times.
    int play(int n, int64_t stop_after_ns = -1, int64_t stop_ns = 0)
    {
        static const uint16_t hz[] = {100, 126, 150, 200};
        for (int i = 0; i < n; ++i) {
            if (stop_after_ns >= 0 && now_ns - start_ns >= stop_after_ns) {
                // The program stopped: no call of it runs; the engine too, where it runs with it.
                if (engine_runs_with_program)
                    engines[default_engine].taken_to_ns += stop_ns;
                now_ns += stop_ns;
                stop_after_ns = -1;
            }
            if (const int err = wasapi_output.tone(hz[i % 4], 50))
                return err;
            if (const int err = wasapi_output.rest(20))
                return err;
        }
        return 0;
    }

    // The onsets of sound, in ns, and each sound's length, from what engine e played.
    static void sounds(const engine &e, std::vector<int64_t> &onsets, std::vector<int64_t> &lengths)
    {
        int64_t begun = -1, last = -1;
        for (const heard_frame &f : e.heard) {
            const bool loud = std::fabs(f.left) > 0.001f;
            if (loud && (begun < 0 || f.at_ns - last > 2 * ms)) {
                if (begun >= 0)
                    lengths.push_back(last - begun);
                onsets.push_back(f.at_ns);
                begun = f.at_ns;
            }
            if (loud)
                last = f.at_ns;
        }
        if (begun >= 0)
            lengths.push_back(last - begun);
    }
};

struct format_case {
    const char *name;
    bool float_format;
    uint32_t channels;
};

class WasapiFormats : public WasapiOutput, public ::testing::WithParamInterface<format_case> {};

// In the mixer's own format, each channel alike: tones of 50 ms on a grid of
// 70, never more than the lead queued ahead of a tone's last sound.
TEST_P(WasapiFormats, PlaysThePatternOnItsGrid)
{
    const format_case &c = GetParam();
    engines[0].float_format = c.float_format;
    engines[0].channels = c.channels;
    ASSERT_EQ(wasapi_output.open(nullptr), 0);
    ASSERT_EQ(play(30), 0);
    std::vector<int64_t> onsets, lengths;
    sounds(engines[0], onsets, lengths);
    ASSERT_GE(onsets.size(), 28u);
    for (size_t i = 1; i + 1 < onsets.size(); ++i) {
        EXPECT_NEAR(double(onsets[i] - onsets[0]), double(i) * 70 * ms, 0.05 * ms) << "tone " << i;
        EXPECT_NEAR(double(lengths[i]), 50.0 * ms, 1.1 * ms) << "tone " << i;
    }
    for (const heard_frame &f : engines[0].heard)
        ASSERT_EQ(f.left, f.right);
    // The lead: 42 ms with the model's 20 ms latency (a period counted as
    // it), and the rest's silence that goes with a tone's last piece.
    EXPECT_LE(engines[0].most_padding, (42 + 20) * int64_t(rate_hz) / 1000);
    // At -25 dBFS, the level of the tone's samples in any format.
    double sum = 0;
    int64_t n = 0;
    for (const heard_frame &f : engines[0].heard)
        if (f.at_ns >= onsets[1] + 5 * ms && f.at_ns < onsets[1] + 45 * ms) {
            sum += double(f.left) * f.left;
            ++n;
        }
    EXPECT_NEAR(10 * std::log10(sum / double(n)), -25.0, 0.5);
    EXPECT_EQ(session.name, L"kelvoran");
    EXPECT_EQ(session.icon.substr(session.icon.size() - 3), L",-1");
}

const format_case format_cases[] = {
    {"FloatStereo", true, 2},
    {"FloatMono", true, 1},
    {"Pcm16Stereo", false, 2},
    {"FloatSixChannels", true, 6},
};
INSTANTIATE_TEST_SUITE_P(Mixers, WasapiFormats, ::testing::ValuesIn(format_cases),
                         [](const ::testing::TestParamInfo<format_case> &i) { return std::string(i.param.name); });

// An engine that stops with the program (Wine's, in its process) still holds
// the tone of the stop's moment when the program goes on: it is not heard
// out of place; the first sound after the stop is a whole tone.
TEST_F(WasapiOutput, NothingOfBeforeAStopIsHeardAfterIt)
{
    ASSERT_EQ(wasapi_output.open(nullptr), 0);
    ASSERT_EQ(play(30, 1000 * ms + 35 * ms, 600 * ms), 0);
    std::vector<int64_t> onsets, lengths;
    sounds(engines[0], onsets, lengths);
    size_t after = 0;
    while (after < onsets.size() && onsets[after] < start_ns + 1000 * ms + 600 * ms)
        ++after;
    ASSERT_LT(after + 2, onsets.size());
    EXPECT_NEAR(double(lengths[after]), 50.0 * ms, 1.1 * ms) << "the first sound after the stop";
}

// A new default endpoint takes the sound from the next tone on, with nothing said.
TEST_F(WasapiOutput, FollowsTheDefaultEndpoint)
{
    ASSERT_EQ(wasapi_output.open(nullptr), 0);
    ASSERT_EQ(play(10), 0);
    engines[1].taken_to_ns = now_ns - now_ns % (10 * ms);
    default_engine = 1;
    default_changed = true;
    ASSERT_EQ(play(10), 0);
    EXPECT_EQ(engines[1].activations, 1);
    std::vector<int64_t> onsets, lengths;
    sounds(engines[1], onsets, lengths);
    EXPECT_GE(onsets.size(), 9u);
}

// A device gone is the output's failure, named for the message; none there is said so.
TEST_F(WasapiOutput, SaysADeviceGoneOrNoneThere)
{
    ASSERT_EQ(wasapi_output.open(nullptr), 0);
    ASSERT_EQ(play(3), 0);
    engines[0].invalidated = true;
    const int err = play(1);
    EXPECT_EQ(err, int(AUDCLNT_E_DEVICE_INVALIDATED));
    EXPECT_STREQ(wasapi_output.error_text(err), "the sound device was removed or disabled");
    wasapi_output.close();
    default_engine = -1;
    const int none = wasapi_output.open(nullptr);
    EXPECT_NE(none, 0);
    EXPECT_NE(std::string(wasapi_output.error_text(none)).find("no sound output device"), std::string::npos);
}

}  // namespace
