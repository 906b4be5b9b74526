// SPDX-License-Identifier: MIT
// A native PipeWire stream. The graph takes one quantum of the stream at the
// start of every cycle, so sound goes out in buffers of one quantum each: what
// is queued is then known exactly (the stream sums the size of each buffer
// queued and not yet taken), and the graph's clock, not ours, says when the
// next buffer may go. The program's thread fills and queues buffers and runs
// the client's loop only at those times. The data thread that libpipewire
// starts with every context, at real-time priority where the system allows,
// hands the queued buffers to the graph each cycle and never calls into the
// program: a busy machine that delays the program by less than the lead
// leaves the tones whole.

#include <pipewire/impl-module.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "clock_time.h"
#include "outputs.h"
#include "take_watch.h"
#include "tone_wave.h"

// The lead: sound queued beyond the buffer the graph takes next, which is how
// long the program is still heard after it stops getting the processor, on
// top of the graph's own latency.
static const int64_t lead_us = 30000;
// Buffers go out in a batch once the queue is down to this, so that a wake-up
// late by a scheduler tick under load still comes before the graph runs dry.
static const int64_t low_water_us = 5000;
static const uint32_t rate_hz = 48000;
// The quantum asked for: 1024 frames (21 ms) is the largest that leaves room
// for the lead, and PipeWire's least in a virtual machine.
static const char node_latency[] = "1024/48000";
// How long open waits for the stream to be linked and given buffers.
static const int64_t open_timeout_ns = 500 * 1000000LL;
// A graph that has taken nothing for this long past its due time has hung.
static const int64_t hang_ns = 40 * 1000000LL;

// The client's side of the native protocol, of a node the server drives, and
// of the adapter that converts the stream's samples for the graph.
static const char *const needed_modules[] = {
    "libpipewire-module-protocol-native",
    "libpipewire-module-client-node",
    "libpipewire-module-adapter",
};

// Who is playing, for mixers and the session manager, on the client and on
// the stream: the same as the PulseAudio output gives, so that a mixer shows
// one application either way (pipewire-pulse spells the icon's key
// application.icon_name for them).
static void add_identity(pw_properties *props)
{
    pw_properties_set(props, PW_KEY_APP_NAME, app_name);
    pw_properties_set(props, PW_KEY_APP_ID, app_id);
    pw_properties_set(props, PW_KEY_APP_ICON_NAME, app_icon_name);
}

// Errors this output reports besides PipeWire's negative errno values.
enum { err_lost = -10000, err_refused, err_timeout, err_hung };

// Written by open and close and by the events, which run only inside
// run_loop on the program's thread; read by the writers.
static pw_loop *loop = nullptr;
static pw_context *context = nullptr;
static pw_core *core = nullptr;
static pw_stream *stream = nullptr;
static spa_hook core_listener;
static spa_hook stream_listener;
static bool server_lost = false;
// Whether the graph runs the stream (not paused by the session manager, say).
static bool streaming = false;
// The graph's position, set by the stream's io_changed event; its quantum is
// read (without locking: one aligned word) when a buffer is sized.
static spa_io_position *position = nullptr;
// How many buffers the stream has, counted by its add_buffer and remove_buffer events.
static unsigned stream_buffers = 0;

// The length of each buffer queued and not yet taken by the graph, oldest
// first. Written by queue_staged and forget_popped; read by the waits.
static const unsigned max_queued = 32;
static const uint32_t max_quantum = 8192;
static uint32_t queued[max_queued];
static unsigned queued_count = 0;

// The buffer being filled, taken from the stream but not yet queued: what is
// in it is not heard if the program stops. Written by the writers.
static pw_buffer *staged = nullptr;
static uint32_t staged_frames = 0;
static uint32_t staged_capacity = 0;
static uint32_t staged_sound_end = 0;

// When the graph stops taking buffers, pieces are dropped and the pace kept by
// the clock (clock_time's pace) until it takes them again. Written by queue_staged.
static bool hung = false;

// Whether the graph takes the stream at the clock's pace. Written by
// forget_popped; off_pace is read by the writers.
static take_watch watch;
static bool off_pace = false;

static int64_t ns_of(int64_t frames)
{
    return frames * 1000000000LL / rate_hz;
}

static int64_t frames_of_us(int64_t us)
{
    return us * rate_hz / 1000000;
}

static void on_core_error(void *, uint32_t id, int, int res, const char *)
{
    // Only an error of the connection itself ends the stream; others answer
    // single requests.
    if (id == PW_ID_CORE || res == -EPIPE)
        server_lost = true;
}

static void on_state_changed(void *, pw_stream_state, pw_stream_state state, const char *)
{
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED)
        server_lost = true;
    streaming = state == PW_STREAM_STATE_STREAMING;
}

static void on_add_buffer(void *, pw_buffer *)
{
    ++stream_buffers;
}

static void on_remove_buffer(void *, pw_buffer *)
{
    --stream_buffers;
}

static void on_io_changed(void *, uint32_t id, void *area, uint32_t size)
{
    if (id == SPA_IO_Position)
        position = size >= sizeof(spa_io_position) ? static_cast<spa_io_position *>(area) : nullptr;
}

static pw_core_events core_events()
{
    pw_core_events e = {};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = on_core_error;
    return e;
}

static pw_stream_events stream_events()
{
    pw_stream_events e = {};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = on_state_changed;
    e.io_changed = on_io_changed;
    e.add_buffer = on_add_buffer;
    e.remove_buffer = on_remove_buffer;
    return e;
}

static const pw_core_events the_core_events = core_events();
static const pw_stream_events the_stream_events = stream_events();

// Handles what the server has sent, waiting at most timeout_ns for it.
static void run_loop(int64_t timeout_ns)
{
    pw_loop_iterate(loop, timeout_ns > 0 ? int((timeout_ns + 999999) / 1000000) : 0);
}

static void pipewire_close()
{
    if (stream)
        pw_stream_destroy(stream);  // drops what is queued; sends, never waits for an answer
    if (core)
        pw_core_disconnect(core);
    if (context)
        pw_context_destroy(context);  // ends the data thread
    if (loop) {
        pw_loop_leave(loop);
        pw_loop_destroy(loop);
    }
    stream = nullptr;
    core = nullptr;
    context = nullptr;
    loop = nullptr;
    position = nullptr;
    staged = nullptr;
    queued_count = 0;
}

static bool is_socket(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Whether a server's socket is where libpipewire looks for it, in its order:
// the remote named by PIPEWIRE_REMOTE (pipewire-0 by default) as a path, or
// in the runtime folder (PIPEWIRE_RUNTIME_DIR, else XDG_RUNTIME_DIR, else
// USERPROFILE, each when set at all), then in the system's /run/pipewire.
// Setting up libpipewire costs most of a mebibyte of memory, not spent on a
// machine with no PipeWire. An abstract socket or a list of remotes is left
// to libpipewire to try.
static bool server_socket_found()
{
    const char *remote = getenv("PIPEWIRE_REMOTE");
    if (!remote || !*remote)
        remote = "pipewire-0";
    if (remote[0] == '@' || remote[0] == '[' || strchr(remote, ','))
        return true;
    if (remote[0] == '/')
        return is_socket(remote);
    const char *dir = getenv("PIPEWIRE_RUNTIME_DIR");
    if (!dir)
        dir = getenv("XDG_RUNTIME_DIR");
    if (!dir)
        dir = getenv("USERPROFILE");
    return (dir && is_socket(std::string(dir) + "/" + remote)) || is_socket(std::string("/run/pipewire/") + remote);
}

static int pipewire_open(const char *device)
{
    if (!server_socket_found())
        return -ENOENT;
    static bool initialised = false;
    if (!initialised) {
        pw_init(nullptr, nullptr);
        // libpipewire would print its own warnings; the program says what
        // matters itself. PIPEWIRE_DEBUG still asks for them.
        if (!getenv("PIPEWIRE_DEBUG"))
            pw_log_set_level(SPA_LOG_LEVEL_NONE);
    }
    initialised = true;
    server_lost = false;
    streaming = false;
    off_pace = false;
    staged = nullptr;
    queued_count = 0;
    stream_buffers = 0;
    hung = false;

    loop = pw_loop_new(nullptr);
    if (!loop)
        return -errno;
    pw_loop_enter(loop);
    // No configuration file: only the modules a playback stream needs, which
    // keeps the resident size under 8 MiB.
    pw_properties *context_props = pw_properties_new(PW_KEY_CONFIG_NAME, "null", "support.dbus", "false", nullptr);
    add_identity(context_props);
    context = pw_context_new(loop, context_props, 0);
    if (!context) {
        const int err = -errno;
        pipewire_close();
        return err;
    }
    pw_context_add_spa_lib(context, "audio.convert.*", "audioconvert/libspa-audioconvert");
    pw_context_add_spa_lib(context, "support.*", "support/libspa-support");
    for (const char *module : needed_modules) {
        if (!pw_context_load_module(context, module, nullptr, nullptr)) {
            const int err = -errno;
            pipewire_close();
            return err;
        }
    }
    // Real-time priority, where the system grants it, for the data thread
    // (started with the context, before the module that asks for it).
    if (pw_context_load_module(context, "libpipewire-module-rt", nullptr, nullptr)) {
        pw_data_loop *data_loop = pw_context_get_data_loop(context);
        pw_data_loop_stop(data_loop);
        pw_data_loop_start(data_loop);
    }
    // Fails at once when no server listens; never starts one.
    core = pw_context_connect(context, nullptr, 0);
    if (!core) {
        const int err = -errno;
        pipewire_close();
        return err == 0 ? err_refused : err;
    }
    pw_core_add_listener(core, &core_listener, &the_core_events, nullptr);

    // No media role: a role makes the stream one of a kind (pipewire-pulse
    // shows Notification as "event", which mixers hide and whose volume is
    // every event's), where it is this application's own, with a volume the
    // server keeps for it. The client's properties do not reach the stream's
    // node, so the node has its own.
    pw_properties *props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                             PW_KEY_MEDIA_NAME, stream_title, PW_KEY_NODE_LATENCY,
                                             node_latency, nullptr);
    add_identity(props);
    pw_properties_setf(props, PW_KEY_APP_PROCESS_ID, "%d", int(getpid()));
    if (device)
        pw_properties_set(props, PW_KEY_TARGET_OBJECT, device);
    stream = pw_stream_new(core, app_name, props);
    if (!stream) {
        const int err = -errno;
        pipewire_close();
        return err;
    }
    pw_stream_add_listener(stream, &stream_listener, &the_stream_events, nullptr);

    uint8_t pod_space[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod_space, sizeof pod_space);
    spa_audio_info_raw info = {};
    info.format = SPA_AUDIO_FORMAT_S16;
    info.rate = rate_hz;
    info.channels = 1;
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    const spa_pod *params[2];
    params[0] = spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info);
    // Buffers enough for the lead at the smallest quantum, the one staged and
    // the one the graph holds, each room for the largest quantum.
    params[1] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_Int(int(max_queued)), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
        SPA_PARAM_BUFFERS_size, SPA_POD_Int(int(max_quantum * sizeof(int16_t))), SPA_PARAM_BUFFERS_stride,
        SPA_POD_Int(int(sizeof(int16_t)))));
    // RT_PROCESS, with no process callback, puts the stream's node on the data
    // thread. Without it libpipewire 1.x runs the node on the loop of the
    // thread that made the stream, which here runs only between pieces: the
    // graph would find the stream unready in most cycles. libpipewire 0.3 ran
    // it on the data thread either way.
    int err = pw_stream_connect(
        stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS), params,
        2);
    if (err < 0) {
        pipewire_close();
        return err;
    }
    // The stream has buffers once the session manager has linked it and the
    // format is settled; the first goes in before the graph starts the stream.
    const timespec give_up = shifted_ns(clock_now(), open_timeout_ns);
    while (!server_lost && stream_buffers == 0) {
        const int64_t left_ns = ns_between(clock_now(), give_up);
        if (left_ns <= 0)
            break;
        run_loop(left_ns);
    }
    if (server_lost || stream_buffers == 0) {
        err = server_lost ? err_refused : err_timeout;
        pipewire_close();
        return err;
    }
    pace_restart();
    take_watch_restart(watch, clock_now());
    return 0;
}

// The graph's cycle, which runs at the graph's rate, not always the stream's.
static int64_t period_ns()
{
    const uint64_t q = position ? position->clock.duration : 0;
    const uint32_t graph_hz = position ? position->clock.rate.denom : 0;
    return q > 0 && q <= max_quantum && graph_hz >= 8000 ? int64_t(q * 1000000000ULL / graph_hz) : ns_of(1024);
}

// What the graph takes of the stream each cycle.
static uint32_t quantum_frames()
{
    return uint32_t(std::min<int64_t>((period_ns() * rate_hz + 999999999) / 1000000000, max_quantum));
}

// Frames still queued once the graph has taken the oldest popped buffers.
static int64_t frames_after(unsigned popped)
{
    int64_t frames = 0;
    for (unsigned i = popped; i < queued_count; ++i)
        frames += queued[i];
    return frames;
}

// Drops from the account the buffers the graph has taken since last asked,
// and tells the watch. Returns the time of the graph's latest cycle
// (CLOCK_MONOTONIC ns), or 0.
static int64_t forget_popped()
{
    // What the stream still holds queued: the sum of the size of its queued
    // buffers, which is each buffer's frames. (Its count of queued buffers
    // is no measure: libpipewire 1.x counts in it the buffer the graph holds
    // and the one staged here.)
    pw_time t = {};
    pw_stream_get_time_n(stream, &t, sizeof t);
    int64_t held = frames_after(0);
    unsigned popped = 0;
    int64_t taken = 0;
    while (popped < queued_count && held > int64_t(t.queued)) {
        held -= queued[popped];
        taken += queued[popped];
        ++popped;
    }
    std::copy(queued + popped, queued + queued_count, queued);
    queued_count -= popped;
    const timespec now = clock_now();
    if (!streaming)
        take_watch_restart(watch, now);
    else if (take_watch_look(watch, now, ns_of(taken), ns_of(held)))
        off_pace = true;
    return t.now;
}

// Whether the staged buffer may go once the graph has taken popped buffers:
// its sound ends at most the lead beyond the buffer taken next, and a buffer
// is left for the graph to hold and one to stage.
static bool staged_fits(unsigned popped)
{
    const int64_t beyond_next = popped < queued_count ? frames_after(popped + 1) : 0;
    const unsigned room = std::min(stream_buffers, max_queued);
    return beyond_next + staged_sound_end <= frames_of_us(lead_us) && queued_count - popped + 2 < room;
}

// How many of the oldest queued buffers the graph must take before the staged
// one may go. The buffer the graph takes next cycle is its own latency, as a
// sound server's period is. When it has to wait at all, it waits until the
// queue is down to the low water mark, so that the next few buffers go in one
// wake-up.
static unsigned pops_needed()
{
    if (queued_count == 0 || staged_fits(0))
        return 0;
    const int64_t low_water = std::max<int64_t>(frames_of_us(low_water_us), queued[queued_count - 1]);
    unsigned n = 0;
    while (n < queued_count && (!staged_fits(n) || frames_after(n) > low_water))
        ++n;
    return n;
}

// What the writers return once something has gone wrong with the stream.
static int stream_status()
{
    if (server_lost)
        return err_lost;
    if (!off_pace)
        return 0;
    // A graph that took nothing has hung, and is worth trying first again
    // once it goes on; one that took some of it runs the stream badly.
    return watch.pace_percent < 5 ? err_hung : output_off_pace;
}

// Lets frames of sound pass by the clock alone, as if played.
static void keep_clock(uint32_t frames)
{
    pace_wait_ns(ns_of(frames));
    run_loop(0);
}

// Queues the staged buffer once the graph has taken enough of what is ahead
// of it, sleeping until just after the cycle that does. When the graph takes
// nothing for longer than its cycles should last, the buffer is dropped and
// the time kept by the clock until the graph has taken all that was queued.
static int queue_staged()
{
    const uint32_t frames = staged_frames;
    timespec waiting_since = clock_now();
    for (;;) {
        run_loop(0);
        int64_t cycle_ns = forget_popped();
        if (const int err = stream_status())
            return err;
        const unsigned needed = pops_needed();
        if (needed == 0)
            break;
        if (hung) {
            staged_frames = 0;
            staged_sound_end = 0;
            keep_clock(frames);
            forget_popped();
            if (queued_count == 0)
                hung = false;
            return stream_status();
        }
        const timespec now = clock_now();
        const int64_t now_ns = int64_t(now.tv_sec) * 1000000000LL + now.tv_nsec;
        const int64_t cycle_period_ns = period_ns();
        if (ns_between(waiting_since, now) > int64_t(needed) * cycle_period_ns + hang_ns) {
            hung = true;
            pace_restart();
            continue;
        }
        // Cycles follow one another a quantum apart from the latest one seen;
        // the data thread hands over a buffer first thing in a cycle.
        if (cycle_ns <= 0 || now_ns - cycle_ns > 4 * cycle_period_ns)
            cycle_ns = now_ns;
        const int64_t wake_ns = std::max(cycle_ns + int64_t(needed) * cycle_period_ns, now_ns) + 500000;
        const timespec wake = shifted_ns(now, wake_ns - now_ns);
        sleep_until(wake);
        // Back from a stop (SIGSTOP, a starved machine): the graph ran on
        // without this thread, which is no hang of the graph's.
        if (ns_between(wake, clock_now()) > stopped_ns)
            waiting_since = clock_now();
    }
    hung = false;
    spa_data &d = staged->buffer->datas[0];
    d.chunk->offset = 0;
    d.chunk->stride = sizeof(int16_t);
    d.chunk->size = frames * sizeof(int16_t);
    staged->size = frames;
    const int err = pw_stream_queue_buffer(stream, staged);
    staged = nullptr;
    if (err < 0)
        return err;
    queued[queued_count++] = frames;
    staged_frames = 0;
    staged_sound_end = 0;
    return 0;
}

// Returns the free room of the staged buffer, taking a fresh one from the
// stream when none is staged. 0 when the stream has none free.
static uint32_t staged_room()
{
    if (!staged) {
        staged = pw_stream_dequeue_buffer(stream);
        if (!staged)
            return 0;
        const spa_data &d = staged->buffer->datas[0];
        staged_capacity = std::min<uint32_t>(quantum_frames(), d.maxsize / sizeof(int16_t));
        staged_frames = 0;
        staged_sound_end = 0;
    }
    return staged_capacity - staged_frames;
}

// Appends frames of samples (silence when samples is null) to the stream.
static int append(const int16_t *samples, uint32_t frames)
{
    if (const int err = stream_status())
        return err;
    while (frames > 0) {
        uint32_t room = staged_room();
        if (room == 0) {
            // Every buffer is queued: the graph has stopped taking them.
            keep_clock(frames);
            forget_popped();
            return stream_status();
        }
        const uint32_t n = std::min(room, frames);
        int16_t *out = static_cast<int16_t *>(staged->buffer->datas[0].data) + staged_frames;
        if (samples) {
            std::copy_n(samples, n, out);
            samples += n;
        } else {
            std::fill_n(out, n, int16_t(0));
        }
        staged_frames += n;
        if (samples)
            staged_sound_end = staged_frames;
        frames -= n;
        if (staged_frames == staged_capacity) {
            const int err = queue_staged();
            if (err < 0)
                return err;
        }
    }
    return 0;
}

static int pipewire_tone(uint16_t frequency_hz, uint32_t duration_ms)
{
    const auto frames = uint32_t(uint64_t(duration_ms) * rate_hz / 1000);
    return append(tone_wave(frequency_hz, frames, rate_hz, 1), frames);
}

static int pipewire_rest(uint32_t duration_ms)
{
    return append(nullptr, uint32_t(uint64_t(duration_ms) * rate_hz / 1000));
}

static const char *pipewire_error_text(int err)
{
    static char pace_text[96];
    switch (err) {
    case err_lost:
        return "the PipeWire server went away";
    case err_refused:
        return "the PipeWire server refused the stream";
    case err_timeout:
        return "the PipeWire graph did not take the stream in time";
    case err_hung:
        return "the PipeWire graph has taken nothing for two seconds";
    case output_off_pace:
        snprintf(pace_text, sizeof pace_text, "the PipeWire graph takes the stream at %d %% of the clock's pace",
                 watch.pace_percent);
        return pace_text;
    default:
        return strerror(-err);
    }
}

const sound_output pipewire_output = {
    "PipeWire", output_stream, nullptr, pipewire_open, pipewire_tone, pipewire_rest, pipewire_close, pipewire_error_text,
};
