// SPDX-License-Identifier: MIT
// A native PipeWire stream, as a device of the stream writer
// (stream_writer.h). The program's thread hands its sound to a ring; the
// stream's process callback, on the data thread that libpipewire starts with
// every context (at real-time priority where the system grants it), takes
// what the graph asks for at the start of each cycle from the ring and pads
// the rest with silence. What the ring holds is thus what is queued, and the
// graph's position says when it is next taken. The callback allocates,
// locks and waits for nothing: the two threads share only the ring's
// indices and two words.

#include <pipewire/impl-module.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/ringbuffer.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "clock_time.h"
#include "device_places.h"
#include "outputs.h"
#include "pipewire_graph.h"
#include "stream_writer.h"
#include "take_watch.h"
#include "tone_wave.h"

static const uint32_t rate_hz = 48000;
// The quantum asked for: 1024 frames (21 ms) is the largest that leaves room
// for the lead, and PipeWire's least in a virtual machine.
static const char node_latency[] = "1024/48000";
// How long open waits for the stream to be linked and given buffers.
static const int64_t open_timeout_ns = 500 * 1000000LL;
// How often a hung graph is looked at, so that its first take is seen soon.
static const int64_t take_poll_ns = 1 * 1000000LL;
// A graph hung for this long is given up, and tried again first later: one
// whose stream is stuck may link a fresh one. Shorter hangs are the
// writer's to ride out.
static const int64_t hung_give_up_ns = 10 * 1000000000LL;
// The graph's largest quantum, in the stream's frames: the size of its buffers.
static const uint32_t max_quantum = 8192;
// The stream's buffers: the callback fills one a cycle and the graph holds
// one, so a few leave room.
static const int stream_buffer_count = 4;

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
// pw_loop_iterate on the program's thread.
static pw_loop *loop = nullptr;
static pw_context *context = nullptr;
static pw_core *core = nullptr;
static pw_stream *stream = nullptr;
static spa_hook core_listener;
static spa_hook stream_listener;
static bool server_lost = false;
// Whether the graph runs the stream (not paused by the session manager, say).
static bool streaming = false;
// The graph's position, set by the stream's io_changed event; read by looks
// (without locking: the driver writes it each cycle, and a torn read is off
// by a cycle at most).
static spa_io_position *position = nullptr;
// How many buffers the stream has, counted by its add_buffer and remove_buffer events.
static unsigned stream_buffers = 0;

// The ring, 1.4 s of the stream's sound: a power of two, so that its
// indices wrap with the ring. The program's thread writes and moves the
// write index; the callback reads and moves the read index.
static const uint32_t ring_frames = 1 << 16;
static int16_t ring_samples[ring_frames];
static spa_ringbuffer ring;
// A floor under the read index, set by the program's thread to drop what
// the ring holds: the callback moves its read index up to it first.
static std::atomic<uint32_t> drop_to{0};
// When the callback last ran (CLOCK_MONOTONIC ns; 0: not yet), stored once
// its take is in the read index.
static std::atomic<int64_t> call_ns{0};
// What the graph takes a cycle, as the program's thread last read it: the
// callback's measure when its buffer does not say.
static std::atomic<uint32_t> cycle_frames{0};

// The program's side, written by the device's functions on its thread.
static stream_writer writer;
// The callback's last run as the last look saw it, and when that look was:
// a graph whose callback has not run for hung_give_up_ns is given up.
static int64_t seen_call_ns = 0;
static timespec seen_call_at;
// Whether the graph takes the stream at the clock's pace, and the read
// index as the watch last saw it.
static take_watch watch;
static bool off_pace = false;
static uint32_t watch_read = 0;

static int64_t ns_of(const timespec &t)
{
    return ns_between(timespec{}, t);
}

// The read index with the floor under it, and what lies between it and the
// write index: what the graph has yet to take.
static int64_t ring_held(uint32_t &read)
{
    uint32_t write = 0;
    const int32_t filled = spa_ringbuffer_get_write_index(&ring, &write);
    read = write - uint32_t(filled);
    const uint32_t floor = drop_to.load(std::memory_order_relaxed);
    if (int32_t(floor - read) > 0)
        read = floor;
    return int32_t(write - read);
}

// The graph's latest cycle and its period; 0 and 0 before its first.
static void read_graph(int64_t &cycle_ns, int64_t &period_ns)
{
    const spa_io_position *p = position;
    cycle_ns = p ? int64_t(p->clock.nsec) : 0;
    period_ns = p ? graph_period_ns(p->clock.duration, p->clock.rate.denom) : 0;
}

// Each cycle: one buffer of what the graph asks, from the ring, the rest
// silence. Sound left across a stop of the graph's cycles has lost its
// place in time, and is dropped unheard.
static void on_process(void *)
{
    pw_buffer *b = pw_stream_dequeue_buffer(stream);
    if (!b)
        return;
    spa_data &d = b->buffer->datas[0];
    auto *out = static_cast<int16_t *>(d.data);
    if (!out)
        return;
    uint32_t frames = d.maxsize / sizeof(int16_t);
    const auto asked = uint32_t(b->requested ? b->requested : cycle_frames.load(std::memory_order_relaxed));
    if (asked > 0)
        frames = std::min(frames, asked);
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    const int64_t now_ns = ns_of(t);
    uint32_t read = 0;
    int32_t held = spa_ringbuffer_get_read_index(&ring, &read);
    const uint32_t floor = drop_to.load(std::memory_order_acquire);
    if (int32_t(floor - read) > 0) {
        held -= int32_t(floor - read);
        read = floor;
    }
    if (stale_gap(call_ns.load(std::memory_order_relaxed), now_ns, ns_of_frames(frames, rate_hz))) {
        read += uint32_t(std::max(held, 0));
        held = 0;
    }
    const uint32_t n = std::min(uint32_t(std::max(held, 0)), frames);
    spa_ringbuffer_read_data(&ring, ring_samples, sizeof ring_samples, (read % ring_frames) * sizeof(int16_t), out,
                             n * sizeof(int16_t));
    spa_ringbuffer_read_update(&ring, read + n);
    std::fill(out + n, out + frames, int16_t(0));
    d.chunk->offset = 0;
    d.chunk->stride = sizeof(int16_t);
    d.chunk->size = frames * sizeof(int16_t);
    pw_stream_queue_buffer(stream, b);
    call_ns.store(now_ns, std::memory_order_release);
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
    e.process = on_process;
    return e;
}

static const pw_core_events the_core_events = core_events();
static const pw_stream_events the_stream_events = stream_events();

// What the device's functions return once something has gone wrong with the stream.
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

// The stream as the writer's device.

static timespec device_now()
{
    return clock_now();
}

// Takes the server's events, then reads what the ring holds and when that
// is next taken. A stopped graph is seen to hold what it held, so that the
// writer finds it hung; one that runs the cycles it missed tells nothing
// until its cycles come on the clock again.
static int device_look(const timespec &now, stream_flow flow, device_look &seen)
{
    pw_loop_iterate(loop, 0);
    int64_t cycle_ns = 0, period_ns = 0;
    read_graph(cycle_ns, period_ns);
    const auto quantum = uint32_t(std::min<int64_t>(graph_quantum_frames(period_ns, rate_hz), max_quantum));
    cycle_frames.store(quantum, std::memory_order_relaxed);
    int64_t call = call_ns.load(std::memory_order_acquire);
    const int64_t now_ns = ns_of(now);
    // The program was stopped, and its data thread with it, while the cycles
    // went on: the callback's next run drops what the ring holds as stale,
    // and with it what is written before then, so that run is waited for (a
    // period at most); seen before it, the stale sound would count as held.
    if (ring_left_stale(now_ns, cycle_ns, period_ns, call)) {
        const timespec until = shifted_ns(now, period_ns);
        while (call_ns.load(std::memory_order_acquire) == call && later(until, clock_now()))
            sleep_until(shifted_ns(clock_now(), take_poll_ns));
        call = call_ns.load(std::memory_order_acquire);
    }
    uint32_t read = 0;
    const int64_t held = ring_held(read);
    if (call != seen_call_ns) {
        seen_call_ns = call;
        seen_call_at = now;
    } else if (held > 0 && ns_between(seen_call_at, now) > hung_give_up_ns) {
        // Whether or not the stream still says it is streaming: libpipewire
        // 0.3 says it is paused once the daemon has been stopped a while.
        watch.pace_percent = 0;
        off_pace = true;
    }
    seen.period_frames = quantum;
    if (graph_state(now_ns, cycle_ns, period_ns, call) == cycles_catching_up) {
        seen.answer = look_unknown;
        return stream_status();
    }
    // Through a hang and the recovery from it the writer rides the graph
    // out; the watch judges the steady flow.
    if (!streaming) {
        take_watch_restart(watch, now);
        watch_read = read;
    } else if (flow != flow_broken) {
        const auto taken = int64_t(uint32_t(read - watch_read));
        watch_read = read;
        if (take_watch_look(watch, now, ns_of_frames(taken, rate_hz), ns_of_frames(held, rate_hz)))
            off_pace = true;
    }
    seen.answer = look_seen;
    seen.at = shifted_ns(now, ring_taken_at(now_ns, cycle_ns, period_ns, call) - now_ns);
    seen.held_frames = held;
    return stream_status();
}

static bool device_room(int64_t frames)
{
    uint32_t write = 0;
    const int32_t filled = spa_ringbuffer_get_write_index(&ring, &write);
    return int64_t(ring_frames) - filled >= frames;
}

// Copies the piece into the ring, silence where it has no samples.
static int64_t device_write(const stream_piece &piece)
{
    uint32_t write = 0;
    const int32_t filled = spa_ringbuffer_get_write_index(&ring, &write);
    const auto n = uint32_t(std::clamp<int64_t>(piece.frames, 0, int64_t(ring_frames) - filled));
    if (piece.samples) {
        spa_ringbuffer_write_data(&ring, ring_samples, sizeof ring_samples, (write % ring_frames) * sizeof(int16_t),
                                  piece.samples, n * sizeof(int16_t));
    } else {
        const uint32_t at = write % ring_frames;
        const uint32_t first = std::min(n, ring_frames - at);
        std::fill_n(ring_samples + at, first, int16_t(0));
        std::fill_n(ring_samples, n - first, int16_t(0));
    }
    spa_ringbuffer_write_update(&ring, write + n);
    return n;
}

// Drops all the ring holds: the callback skips to the write index of now.
// What is written next is taken at the graph's next cycle.
static int device_flush(const timespec &now, timespec &from)
{
    uint32_t write = 0;
    spa_ringbuffer_get_write_index(&ring, &write);
    drop_to.store(write, std::memory_order_release);
    watch_read = write;
    int64_t cycle_ns = 0, period_ns = 0;
    read_graph(cycle_ns, period_ns);
    const int64_t now_ns = ns_of(now);
    from = shifted_ns(now, ring_taken_at(now_ns, cycle_ns, period_ns, call_ns.load()) - now_ns);
    return stream_status();
}

// Sleeps; one that waits for a take looks again soon.
static int device_wait(const timespec &until, bool for_take)
{
    timespec t = until;
    if (for_take) {
        const timespec soon = shifted_ns(clock_now(), take_poll_ns);
        if (later(t, soon))
            t = soon;
    }
    const int err = sleep_until(t);
    return err > 0 ? -err : 0;
}

static const stream_device the_device = {
    device_now, device_look, device_room, device_write, device_flush, device_wait,
};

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
}

static int pipewire_open(const char *device)
{
    // Setting up libpipewire costs most of a mebibyte of memory, not spent
    // on a machine with no PipeWire.
    if (!pipewire_server_may_answer())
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
    stream_buffers = 0;
    position = nullptr;
    // Before the stream exists, so before the callback can run.
    spa_ringbuffer_init(&ring);
    drop_to.store(0);
    call_ns.store(0);
    cycle_frames.store(0);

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
    // Real-time priority, where the system grants it, for the data thread:
    // libpipewire 0.3 starts it with the context, before the module that
    // asks for it, so it is started again; 1.x starts it when it is first
    // asked for. Short of memory (its stack) it does not start, and 1.x then
    // gives no loop at all.
    if (pw_context_load_module(context, "libpipewire-module-rt", nullptr, nullptr)) {
        pw_data_loop *data_loop = pw_context_get_data_loop(context);
        int err = data_loop ? 0 : (errno > 0 ? -errno : -ENOMEM);
        if (data_loop) {
            pw_data_loop_stop(data_loop);
            err = pw_data_loop_start(data_loop);
        }
        if (err < 0) {
            pipewire_close();
            return err;
        }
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
    // Each buffer room for the largest quantum.
    params[1] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_Int(stream_buffer_count), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(int(max_quantum * sizeof(int16_t))), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(int(sizeof(int16_t)))));
    // RT_PROCESS: the process callback runs on the data thread, in the
    // graph's cycle, rather than on this thread's loop, which runs only
    // between pieces.
    int err = pw_stream_connect(
        stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS), params,
        2);
    if (err < 0) {
        pipewire_close();
        return err;
    }
    // The stream has buffers once the session manager has linked it and the
    // format is settled.
    const timespec give_up = shifted_ns(clock_now(), open_timeout_ns);
    while (!server_lost && stream_buffers == 0) {
        const int64_t left_ns = ns_between(clock_now(), give_up);
        if (left_ns <= 0)
            break;
        pw_loop_iterate(loop, int((left_ns + 999999) / 1000000));
    }
    if (server_lost || stream_buffers == 0) {
        err = server_lost ? err_refused : err_timeout;
        pipewire_close();
        return err;
    }
    const timespec now = clock_now();
    int64_t cycle_ns = 0, period_ns = 0;
    read_graph(cycle_ns, period_ns);
    const int64_t quantum = period_ns > 0 ? graph_quantum_frames(period_ns, rate_hz) : 1024;
    writer_start(writer, the_device, rate_hz, std::min<int64_t>(quantum, max_quantum), 0, now);
    take_watch_restart(watch, now);
    watch_read = 0;
    seen_call_ns = 0;
    seen_call_at = now;
    return 0;
}

static int pipewire_tone(uint16_t frequency_hz, uint32_t duration_ms)
{
    const auto frames = uint32_t(uint64_t(duration_ms) * rate_hz / 1000);
    return writer_tone(writer, tone_wave(frequency_hz, frames, rate_hz, 1), frames);
}

static int pipewire_rest(uint32_t duration_ms)
{
    return writer_rest(writer, int64_t(uint64_t(duration_ms) * rate_hz / 1000));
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
        return "the PipeWire graph has taken nothing for ten seconds";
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
