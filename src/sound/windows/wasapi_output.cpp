// SPDX-License-Identifier: MIT
// The default render endpoint through WASAPI in shared mode, a device of the
// stream writer (stream_writer.h), at the mixer's own format where it is one
// of float or 16-bit samples, so that only the mixer converts. The writer is
// told what the endpoint's buffer holds that the engine has not yet read (its
// padding); the engine's event, set as it reads a period, ends a wait for
// room. The stream runs at the program's own priority: a starved machine is
// heard starved.

#include <windows.h>
#include <audioclient.h>
#include <audiopolicy.h>
#include <mmdeviceapi.h>
#include <mmreg.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <vector>

#include "clock_time.h"
#include "endpoints.h"
#include "outputs.h"
#include "process_end.h"
#include "stream_writer.h"
#include "tone_wave.h"

// The buffer asked for, in 100 ns units: room for the lead and a piece
// beyond it; the engine may give more.
static const REFERENCE_TIME buffer_hns = 60 * 10000;

// What the program's own codes (beside COM's) stand for.
static const int no_enumerator = -1;  // error_text: the audio service's answer is in enumerator_hr

// Written by wasapi_open and release_all; read by the rest (the program's thread).
static IMMDevice *device = nullptr;
static IAudioClient *client = nullptr;
static IAudioRenderClient *render = nullptr;
static IAudioSessionControl *session = nullptr;
static IAudioClock *audio_clock = nullptr;  // where the engine is heard, if it says
static UINT64 clock_hz = 0;
static HANDLE take_event = nullptr;
static HRESULT enumerator_hr = S_OK;
static uint32_t rate_hz = 48000;
static uint32_t channels = 2;
static bool float_samples = true;  // else 16-bit
static int64_t buffer_frames = 0;
static int64_t period_frames = 0;

// What the buffer held at the last look, and all written since the stream
// started. Written by wasapi_look, wasapi_write and wasapi_flush.
static int64_t last_fill = 0;
static int64_t written_frames = 0;

// The pieces and their pace. Written by wasapi_open and the writer.
static stream_writer writer;

template <typename T> static void release(T *&p)
{
    if (p)
        p->Release();
    p = nullptr;
}

static void release_all()
{
    if (client)
        client->Stop();
    release(audio_clock);
    release(session);
    release(render);
    release(client);
    release(device);
    if (take_event)
        CloseHandle(take_event);
    take_event = nullptr;
}

// Whether the mixer's format is one the writer's samples can be put in as
// they are: 32-bit float or 16-bit integer, any rate and channels.
static bool plain_format(const WAVEFORMATEX *f, bool &is_float)
{
    WORD tag = f->wFormatTag;
    if (tag == WAVE_FORMAT_EXTENSIBLE && f->cbSize >= 22) {
        const GUID &sub = reinterpret_cast<const WAVEFORMATEXTENSIBLE *>(f)->SubFormat;
        // The subformats of the plain tags are those tags on one base GUID.
        static const GUID base = {0, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
        if (sub.Data2 != base.Data2 || sub.Data3 != base.Data3 || !std::equal(sub.Data4, sub.Data4 + 8, base.Data4))
            return false;
        tag = WORD(sub.Data1);
    }
    is_float = tag == WAVE_FORMAT_IEEE_FLOAT && f->wBitsPerSample == 32;
    return is_float || (tag == WAVE_FORMAT_PCM && f->wBitsPerSample == 16);
}

// Initializes the client at the mixer's format, or, where that is of another
// kind, at 16-bit samples of the mixer's rate and channels, converted by the
// system.
static HRESULT initialize()
{
    WAVEFORMATEX *mix = nullptr;
    HRESULT hr = client->GetMixFormat(&mix);
    if (FAILED(hr))
        return hr;
    const DWORD event_driven = AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
    if (plain_format(mix, float_samples)) {
        hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, event_driven, buffer_hns, 0, mix, nullptr);
    } else {
        WAVEFORMATEX own = {};
        own.wFormatTag = WAVE_FORMAT_PCM;
        own.nChannels = mix->nChannels;
        own.nSamplesPerSec = mix->nSamplesPerSec;
        own.wBitsPerSample = 16;
        own.nBlockAlign = WORD(own.nChannels * 2);
        own.nAvgBytesPerSec = own.nSamplesPerSec * own.nBlockAlign;
        float_samples = false;
        hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                event_driven | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                                    AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY,
                                buffer_hns, 0, &own, nullptr);
    }
    rate_hz = mix->nSamplesPerSec;
    channels = mix->nChannels;
    CoTaskMemFree(mix);
    return hr;
}

// Opens the default endpoint and starts its stream, empty; leaves nothing
// open on failure.
static HRESULT open_default()
{
    IMMDeviceEnumerator *e = endpoints(enumerator_hr);
    if (!e)
        return no_enumerator;
    HRESULT hr = e->GetDefaultAudioEndpoint(eRender, eConsole, &device);
    if (SUCCEEDED(hr))
        hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void **>(&client));
    if (SUCCEEDED(hr))
        hr = initialize();
    // What the engine takes at a time: its period, or the stream's latency
    // where that is longer (Wine's mixer holds two periods).
    REFERENCE_TIME period_hns = 0, latency_hns = 0;
    if (SUCCEEDED(hr))
        hr = client->GetDevicePeriod(&period_hns, nullptr);
    if (SUCCEEDED(hr) && SUCCEEDED(client->GetStreamLatency(&latency_hns)))
        period_hns = std::max(period_hns, latency_hns);
    if (SUCCEEDED(hr)) {
        take_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        hr = take_event ? client->SetEventHandle(take_event) : HRESULT_FROM_WIN32(GetLastError());
    }
    UINT32 frames = 0;
    if (SUCCEEDED(hr))
        hr = client->GetBufferSize(&frames);
    if (SUCCEEDED(hr))
        hr = client->GetService(__uuidof(IAudioRenderClient), reinterpret_cast<void **>(&render));
    // The mixer's list names the program, with its icon; a mixer without sessions is no failure.
    if (SUCCEEDED(hr) &&
        SUCCEEDED(client->GetService(__uuidof(IAudioSessionControl), reinterpret_cast<void **>(&session)))) {
        session->SetDisplayName(session_name, nullptr);
        wchar_t icon[MAX_PATH + 8];
        const DWORD n = GetModuleFileNameW(nullptr, icon, MAX_PATH);
        if (n > 0 && n < MAX_PATH) {
            wcscpy(icon + n, icon_resource);
            session->SetIconPath(icon, nullptr);
        }
    }
    // Where the engine is heard: what it took and has yet to play, for the pace.
    if (SUCCEEDED(hr) &&
        SUCCEEDED(client->GetService(__uuidof(IAudioClock), reinterpret_cast<void **>(&audio_clock))) &&
        (FAILED(audio_clock->GetFrequency(&clock_hz)) || clock_hz == 0))
        release(audio_clock);
    if (SUCCEEDED(hr))
        hr = client->Start();
    if (FAILED(hr)) {
        release_all();
        return hr;
    }
    buffer_frames = frames;
    period_frames = period_hns * rate_hz / 10000000;
    last_fill = 0;
    written_frames = 0;
    return S_OK;
}

static int wasapi_flush(const timespec &now, timespec &from)
{
    from = now;
    last_fill = 0;
    written_frames = 0;
    HRESULT hr = client->Stop();
    if (SUCCEEDED(hr))
        hr = client->Reset();
    if (SUCCEEDED(hr))
        hr = client->Start();
    return FAILED(hr) ? int(hr) : 0;
}

// What the engine has taken from the buffer and not yet played, by its
// clock; -1 where it has none. (Its position counts from the stream's start
// or its last reset, as written_frames does.)
static int64_t unplayed(UINT32 padding)
{
    UINT64 position = 0;
    if (!audio_clock || FAILED(audio_clock->GetPosition(&position, nullptr)))
        return -1;
    const auto played = int64_t(position * rate_hz / clock_hz);
    return std::max<int64_t>(0, written_frames - int64_t(padding) - played);
}

// Long after the queue ran dry by the grid (the program was stopped, or
// starved), what the buffer still holds is out of place: an engine that ran
// in the program's process (Wine's) stopped with it and would play it now.
static int wasapi_look(const timespec &now, stream_flow flow, device_look &seen)
{
    UINT32 padding = 0;
    const HRESULT hr = client->GetCurrentPadding(&padding);
    if (FAILED(hr))
        return int(hr);
    if (flow == flow_stale && padding > 0) {
        timespec from;
        if (const int err = wasapi_flush(now, from))
            return err;
        padding = 0;
    }
    last_fill = padding;
    seen = {look_seen, now, int64_t(padding), period_frames, unplayed(padding)};
    return 0;
}

static bool wasapi_room(int64_t frames)
{
    return last_fill + frames <= buffer_frames;
}

// The piece spread over the endpoint's channels in its format; silence is
// handed over as the engine's own.
static int64_t wasapi_write(const stream_piece &piece)
{
    const int64_t n = std::min(piece.frames, buffer_frames - last_fill);
    if (n <= 0)
        return 0;
    BYTE *data = nullptr;
    HRESULT hr = render->GetBuffer(UINT32(n), &data);
    if (hr == AUDCLNT_E_BUFFER_TOO_LARGE)
        return 0;
    if (FAILED(hr))
        return int(hr);
    DWORD flags = 0;
    if (!piece.samples) {
        flags = AUDCLNT_BUFFERFLAGS_SILENT;
    } else if (float_samples) {
        float *out = reinterpret_cast<float *>(data);
        for (int64_t i = 0; i < n; ++i)
            std::fill_n(out + i * channels, channels, float(piece.samples[i]) / 32768.0f);
    } else {
        int16_t *out = reinterpret_cast<int16_t *>(data);
        for (int64_t i = 0; i < n; ++i)
            std::fill_n(out + i * channels, channels, piece.samples[i]);
    }
    hr = render->ReleaseBuffer(UINT32(n), flags);
    if (FAILED(hr))
        return int(hr);
    last_fill += n;
    written_frames += n;
    return n;
}


// Waiting for room, the wait ends as the engine reads a period.
static int wasapi_wait(const timespec &until, bool for_take)
{
    return wait_until_or(until, for_take ? take_event : nullptr);
}

static const stream_device wasapi_device = {
    clock_now, wasapi_look, wasapi_room, wasapi_write, wasapi_flush, wasapi_wait,
};

static int wasapi_open(const char *)
{
    const HRESULT hr = open_default();
    if (FAILED(hr))
        return int(hr);
    endpoint_default_changed();
    writer_start(writer, wasapi_device, rate_hz, period_frames, buffer_frames, clock_now());
    return 0;
}

// The default endpoint changed: the pattern moves to the new one at the next
// tone, as the mixer's other streams do. Said by no message, since nothing
// was lost; a new one that does not open is.
static int follow_default()
{
    if (!endpoint_default_changed())
        return 0;
    release_all();
    return wasapi_open(nullptr);
}

static int wasapi_tone(uint16_t frequency_hz, uint32_t duration_ms)
{
    if (const int err = follow_default())
        return err;
    const auto frames = static_cast<uint32_t>(uint64_t(duration_ms) * rate_hz / 1000);
    return writer_tone(writer, tone_wave(frequency_hz, frames, rate_hz, 1), frames);
}

static int wasapi_rest(uint32_t duration_ms)
{
    return writer_rest(writer, int64_t(duration_ms) * rate_hz / 1000);
}

static void wasapi_close()
{
    release_all();
}

static const char *wasapi_error_text(int err)
{
    const HRESULT hr = err == no_enumerator ? enumerator_hr : HRESULT(err);
    if (hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND))
        return "no sound output device is enabled; connect or enable one in the Sound settings";
    if (hr == AUDCLNT_E_DEVICE_INVALIDATED)
        return "the sound device was removed or disabled";
    if (hr == AUDCLNT_E_SERVICE_NOT_RUNNING)
        return "the Windows Audio service is not running; start it in Services";
    if (hr == AUDCLNT_E_DEVICE_IN_USE)
        return "another program holds the sound device for itself (exclusive mode)";
    if (hr == AUDCLNT_E_UNSUPPORTED_FORMAT)
        return "the sound device takes no format the program can play";
    if (hr == REGDB_E_CLASSNOTREG)
        return "the system has no audio endpoint service";
    static char text[128];
    snprintf(text, sizeof text, "error 0x%08lx", static_cast<unsigned long>(hr));
    return text;
}

const sound_output wasapi_output = {
    "Windows audio", output_stream, nullptr, wasapi_open, wasapi_tone, wasapi_rest, wasapi_close, wasapi_error_text,
};
