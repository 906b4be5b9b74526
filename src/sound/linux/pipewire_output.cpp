// SPDX-License-Identifier: MIT
// A native PipeWire stream. The graph takes one quantum of the stream at the
// start of every cycle, so sound goes out in buffers of one quantum each: what
// is queued is then known exactly (the stream sums the size of each buffer
// queued and not yet taken), and the graph's clock, not ours, says when the
// next buffer may go. The program's thread fills and queues buffers and runs
// the client's loop only at those times. The stream's node hands the queued
// buffers to the graph each cycle and never calls into the program. At short
// graph periods it runs on the data thread that libpipewire starts with
// every context, at real-time priority where the system allows: a busy
// machine that delays the program by less than the lead leaves the tones
// whole. At long ones (node_here_from_frames) it runs on the program's own
// thread, inside the waits between buffers, which costs one wake-up a cycle
// instead of two.

#include <pipewire/impl-module.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "clock_time.h"
#include "device_watch.h"
#include "outputs.h"
#include "stream_pace.h"
#include "take_watch.h"
#include "tone_wave.h"

static const uint32_t rate_hz = 48000;
// The quantum asked for: 1024 frames (21 ms) is the largest that leaves room
// for the lead, and PipeWire's least in a virtual machine.
static const char node_latency[] = "1024/48000";
// Once the stream has no room, buffers go in a batch when what it holds
// beyond the buffer the graph takes next is down to this: a wake-up a cycle
// costs the program more than half again, and a run-queue wait of up to this
// less a scheduler tick leaves the tones whole.
static const int64_t low_water_ns = 12 * 1000000LL;
// How often the stream is looked at while it waits for a cycle it has not
// seen yet: its first, or one that is due.
static const int64_t cycle_poll_ns = 1 * 1000000LL;
// How long open waits for the stream to be linked and given buffers.
static const int64_t open_timeout_ns = 500 * 1000000LL;
// From this graph period on, the stream's node runs on the program's thread,
// inside its waits, in place of the data thread: the program then wakes once
// a cycle, where with the data thread both woke, each about once a cycle.
// A graph period this long leaves a wake-up late by a scheduler tick or two
// inside its cycle. At shorter periods the data thread, at real-time priority
// where the system grants it, hands over the buffers.
static const uint32_t node_here_from_frames = 1024;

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
// The context's data loop, and whether the program's thread runs it (in its
// waits) in place of its own thread. Written by open, close and place_node;
// read by the waits.
static pw_data_loop *data_loop = nullptr;
static bool node_here = false;
// Ends a wait on the data loop at its time; added to the loop the first time
// the node comes here (while no thread runs it), and freed with the loop.
// Written by place_node; woken by on_wake_timer, read by wait_here.
static spa_source *wake_timer = nullptr;
static bool woken = false;
// When a wait last ended far past its time: the program was stopped (or
// starved) in it. Written by wait_here; read by wait_for_graph.
static timespec resumed_at;

static const unsigned max_buffers = 32;
static const uint32_t max_quantum = 8192;

// The buffer being filled, taken from the stream but not yet queued: what is
// in it is not heard if the program stops. Written by the writers.
static pw_buffer *staged = nullptr;
static uint32_t staged_frames = 0;
static uint32_t staged_capacity = 0;
static uint32_t staged_sound_end = 0;

// The pace and the grid; the graph's hangs. Written by the writers.
static stream_pace pace;
// Once the graph has hung, what the stream holds is dropped at once: the
// graph's first cycle when it goes on would play it, before this thread
// could drop it, out of place. The graph's cycle time then, which moves again
// when it goes on. Written by drop_for_hang and look; read by look.
static int64_t hung_cycle_ns = 0;
static timespec hung_since;  // when drop_for_hang found it hung
// A graph hung for this long is given up, and tried again first later: one
// whose stream is stuck may link a fresh one. Shorter hangs are the pace's
// to ride out: with two seconds, as the take watch judges, a hang of 2.03 s
// closed the stream on PipeWire 1.4, and sound came back a second after it,
// off its grid.
static const int64_t hung_give_up_ns = 10 * 1000000000LL;

// Whether the graph takes the stream at the clock's pace. Written by look;
// off_pace is read by the writers.
static take_watch watch;
static bool off_pace = false;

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

// libpipewire 1.x takes the stream's buffers back and gives it new ones
// when the graph's period changes: a buffer staged here is then gone.
static void on_remove_buffer(void *, pw_buffer *b)
{
    if (b == staged)
        staged = nullptr;
    --stream_buffers;
}

static void on_io_changed(void *, uint32_t id, void *area, uint32_t size)
{
    if (id == SPA_IO_Position)
        position = size >= sizeof(spa_io_position) ? static_cast<spa_io_position *>(area) : nullptr;
}

static void on_wake_timer(void *, uint64_t)
{
    woken = true;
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
    if (node_here)
        pw_loop_leave(pw_data_loop_get_loop(data_loop));
    node_here = false;
    wake_timer = nullptr;
    data_loop = nullptr;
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
    staged = nullptr;
    stream_buffers = 0;
    hung_cycle_ns = 0;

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
    data_loop = pw_context_get_data_loop(context);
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
        SPA_POD_Int(int(max_buffers)), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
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
    const timespec now = clock_now();
    pace_start(pace, rate_hz, 0, 0, now);
    take_watch_restart(watch, now);
    return 0;
}

// Puts the stream's node on the program's thread at long graph periods
// (node_here_from_frames), and back on the data thread at short ones; the
// data thread's start or stop costs a thread's start or end, once the graph
// period has changed. Stays where it is if the data thread cannot start.
static void place_node(uint32_t quantum)
{
    const bool here = quantum >= node_here_from_frames;
    if (!data_loop || here == node_here)
        return;
    pw_loop *l = pw_data_loop_get_loop(data_loop);
    if (here) {
        pw_data_loop_stop(data_loop);
        pw_loop_enter(l);
        if (!wake_timer)
            wake_timer = pw_loop_add_timer(l, on_wake_timer, nullptr);
        if (!wake_timer) {
            pw_loop_leave(l);
            pw_data_loop_start(data_loop);
            return;
        }
    } else {
        // Disarmed, so that it does not fire on the data thread.
        pw_loop_update_timer(l, wake_timer, nullptr, nullptr, false);
        pw_loop_leave(l);
        if (pw_data_loop_start(data_loop) < 0) {
            pw_loop_enter(l);
            return;
        }
    }
    node_here = here;
}

// Waits until the clock reaches until. With the node on this thread the
// graph's cycles run here meanwhile, and the wait ends early once the graph
// has started the cycle at or after cycle_ns (CLOCK_MONOTONIC ns; 0: none).
// One that ends far past its time sets resumed_at.
static void wait_here(const timespec &until, int64_t cycle_ns)
{
    if (!node_here) {
        sleep_until(until);
    } else {
        pw_loop *l = pw_data_loop_get_loop(data_loop);
        timespec at = until;
        woken = false;
        pw_loop_update_timer(l, wake_timer, &at, nullptr, true);
        while (!woken && !(cycle_ns > 0 && position && int64_t(position->clock.nsec) >= cycle_ns)) {
            const int res = pw_loop_iterate(l, -1);
            if (res < 0 && res != -EINTR)
                break;
        }
    }
    const timespec now = clock_now();
    if (was_stopped(until, now))
        resumed_at = now;
}

// A time of the clock as the graph gives its own: CLOCK_MONOTONIC ns.
static int64_t graph_ns(const timespec &t)
{
    return ns_between(timespec{}, t);
}

// The graph's cycle, which runs at the graph's rate, not always the stream's.
static int64_t period_ns()
{
    const uint64_t q = position ? position->clock.duration : 0;
    const uint32_t graph_hz = position ? position->clock.rate.denom : 0;
    return q > 0 && q <= max_quantum && graph_hz >= 8000 ? int64_t(q * 1000000000ULL / graph_hz)
                                                          : ns_of_frames(1024, rate_hz);
}

// What the graph takes of the stream each cycle.
static uint32_t quantum_frames()
{
    return uint32_t(std::min<int64_t>((period_ns() * rate_hz + 999999999) / 1000000000, max_quantum));
}

// What the stream holds queued, or -1 when that is not known: the sum of the
// size of its queued buffers, which is each buffer's frames. (Its count of
// queued buffers is no measure: libpipewire 1.x counts in it the buffer the
// graph holds and the one staged here.) Just after a flush, until the graph's
// next cycle, the sum is of no use either: the stream has zeroed its counts,
// but not yet its note of what the graph has taken.
static int64_t held_frames(pw_time &t)
{
    pw_stream_get_time_n(stream, &t, sizeof t);
    const auto held = int64_t(t.queued);
    return held < 0 || held > pace_held_frames(pace) ? -1 : held;
}

// When the graph's next cycle starts, on the latest one seen (cycle_ns, or
// 0: none seen) and a quantum apart.
static timespec next_cycle(const timespec &now, int64_t cycle_ns)
{
    const int64_t now_ns = graph_ns(now);
    const int64_t cycle_period_ns = period_ns();
    if (cycle_ns <= 0 || now_ns - cycle_ns > 4 * cycle_period_ns)
        cycle_ns = now_ns;
    while (cycle_ns <= now_ns)
        cycle_ns += cycle_period_ns;
    return shifted_ns(now, cycle_ns - now_ns);
}

// Queues a buffer holding frames; 0, or PipeWire's error.
static int queue_buffer(pw_buffer *b, uint32_t frames)
{
    spa_data &d = b->buffer->datas[0];
    d.chunk->offset = 0;
    d.chunk->stride = sizeof(int16_t);
    d.chunk->size = frames * sizeof(int16_t);
    b->size = frames;
    return pw_stream_queue_buffer(stream, b);
}

// Queues frames of silence in buffers of a quantum at most; returns what did not go in.
static int64_t queue_silence(int64_t frames)
{
    while (frames > 0) {
        pw_buffer *b = pw_stream_dequeue_buffer(stream);
        if (!b)
            break;
        const spa_data &d = b->buffer->datas[0];
        const auto n = uint32_t(std::min<int64_t>({frames, quantum_frames(), int64_t(d.maxsize / sizeof(int16_t))}));
        std::fill_n(static_cast<int16_t *>(d.data), n, int16_t(0));
        if (queue_buffer(b, n) < 0)
            break;
        frames -= n;
    }
    return frames;
}

static void drop_for_hang()
{
    if (hung_cycle_ns != 0)
        return;
    pw_stream_flush(stream, false);
    pace_emptied(pace);
    pw_time t = {};
    pw_stream_get_time_n(stream, &t, sizeof t);
    hung_cycle_ns = t.now != 0 ? t.now : 1;
    hung_since = clock_now();
}

// Looks at what the stream holds and tells the watch and the pace. The graph
// takes a buffer of one quantum at the start of every cycle and plays it
// through the cycle: the buffer it plays and the one it takes next are its
// own latency, as a sound server's period is. Returns what the stream holds
// (-1: not known), and the time of the graph's latest cycle (CLOCK_MONOTONIC
// ns, or 0) in cycle_ns. Once a hung graph runs again, silence from its next
// cycle puts the pattern back on its grid.
static int64_t look(int64_t &cycle_ns)
{
    pw_time t = {};
    const int64_t held = held_frames(t);
    cycle_ns = t.now;
    const timespec now = clock_now();
    // The graph's period, to the pace, is two quanta: a look just before the
    // data thread's note of a cycle's take sees the one before, so takes are
    // seen up to two cycles apart (at 2048 frames, 85 ms: past a quantum and
    // the hang margin, which cut tones).
    if (position && position->clock.duration > 0)
        place_node(quantum_frames());
    pace.period_frames = 2 * int64_t(quantum_frames());
    pace.lead_frames = frames_of_ns(lead_ns, rate_hz) + pace.period_frames;
    if (pace.state == pace_hung && hung_cycle_ns != 0) {
        // Whether or not the stream still says it is streaming: libpipewire
        // 0.3 says it is paused once the daemon has been stopped a while.
        if (ns_between(hung_since, now) > hung_give_up_ns) {
            watch.pace_percent = 0;
            off_pace = true;
        }
        // It goes on once its cycles come on the clock again: a graph whose
        // driver was stopped runs the cycles it missed in a burst first,
        // which would swallow the silence meant to keep the grid.
        const int64_t now_ns = graph_ns(now);
        if (t.now == hung_cycle_ns || now_ns - t.now > period_ns())
            return -1;
        hung_cycle_ns = 0;
        // What is staged goes after the silence; its sound is of the tone cut by the hang.
        if (staged) {
            std::fill_n(static_cast<int16_t *>(staged->buffer->datas[0].data), staged_frames, int16_t(0));
            staged_sound_end = 0;
        }
        // What did not go in is not held.
        pace.handed_frames -= queue_silence(pace_flushed(pace, next_cycle(now, cycle_ns)));
        return -1;
    }
    if (held < 0)
        return held;
    const int64_t taken = pace_held_frames(pace) - held;
    if (!streaming)
        take_watch_restart(watch, now);
    else if (take_watch_look(watch, now, ns_of_frames(taken, rate_hz), ns_of_frames(held, rate_hz)))
        off_pace = true;
    // The graph takes what the stream holds a quantum a cycle from its next
    // cycle on, and takes nothing before it: the count holds until then.
    // Counted from now, a look just after a cycle (as most are: the output
    // wakes just after one) puts the stream's end up to a quantum early, and
    // the grid settled that much short of where the stream's end is heard;
    // a hang, after which the grid starts afresh from the next cycle, then
    // brought the pattern back early by that (-15 to -21 ms at 1024 frames
    // in 4 hangs of 9, a program trace showing the grid a quantum short
    // before each of them and not after). A look while a cycle is due and
    // not yet seen counts from now, which can only put the end early.
    const bool cycle_current = cycle_ns > 0 && graph_ns(now) - cycle_ns < period_ns();
    pace_look(pace, cycle_current ? next_cycle(now, cycle_ns) : now, pace.handed_frames, held);
    return held;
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

// Sleeps until the pace's time, or until just after the graph's cycle that
// brings what the stream holds beyond the buffer taken next down to the low
// water mark (and at least the next cycle) but not before not_before, when
// that comes first: the data thread hands over a buffer first thing in a
// cycle, and the buffers that then fit go in one wake-up.
static void wait_for_graph(const timespec &until, int64_t held, int64_t cycle_ns, const timespec &not_before)
{
    // Before the stream's first cycle its time is not known: a wait of a
    // period from now can end just after the cycle that needs the next
    // buffer (at 2048 frames a first tone lost a period so on a busy
    // machine, in a build that queued less at the start), so until then the
    // stream is looked at often. So too while a cycle is due and not yet
    // seen (the data thread woke late): a wait for the cycle after it would
    // end after the one that takes the last buffer queued, and the graph
    // would find none the cycle after (on PipeWire 1.4 at 2048 frames, under
    // load, a period of silence inside a tone). A graph that has stopped is
    // looked at so for a period at most.
    const timespec now = clock_now();
    const int64_t since_cycle_ns = graph_ns(now) - cycle_ns;
    if (cycle_ns <= 0 || (since_cycle_ns >= period_ns() && since_cycle_ns < 2 * period_ns())) {
        const timespec soon = shifted_ns(now, cycle_poll_ns);
        wait_here(later(until, soon) ? soon : until, 0);
        return;
    }
    // A graph whose cycles have stopped is looked at more often than the
    // hang margin: the pace takes looks further apart than that for a stall
    // of the program's own, and gives the device a fresh margin. Waits of
    // two periods (43 ms at 1024 frames) kept a stopped graph from ever
    // counting as hung: on PipeWire 1.4 the take watch closed the stream
    // after two seconds instead, and the pattern came back 0.5 to 1 s off.
    // Back from a stop of the program's own, though, the stream's time is
    // as old as the stop while the graph's cycles go on: as the node
    // catches up, the graph takes the buffer queued before the stop, and
    // its next cycle finds none unless the one after went in meanwhile.
    // Looked at only 20 ms on, the stream missed that cycle at 2048 frames:
    // a period of silence inside the first tone after 13 of 40 stops of
    // 600 ms (pw-play, which fills a buffer as each cycle asks, after 1 of
    // 30), and after 5 of 160 once looked at so for two periods after a stop.
    if (since_cycle_ns >= 2 * period_ns()) {
        const bool just_back = ns_between(resumed_at, now) < 2 * period_ns();
        const timespec soon = shifted_ns(now, just_back ? cycle_poll_ns : hang_margin_ns / 2);
        wait_here(later(until, soon) ? soon : until, 0);
        return;
    }
    const int64_t q = std::max<uint32_t>(quantum_frames(), 1);
    const int64_t beyond_low = std::max<int64_t>(0, held - q - frames_of_ns(low_water_ns, rate_hz));
    const int64_t cycles = std::max<int64_t>(1, (beyond_low + q - 1) / q);
    const timespec cycle = shifted_ns(next_cycle(now, cycle_ns), (cycles - 1) * period_ns());
    // With the node here, that cycle ends the wait as it runs. The clock ends
    // it just after the cycle's time all the same: a look later than that,
    // with the cycle still to come, counts what the stream holds from then,
    // and so moves the grid late by as much (with the clock at half a
    // period, the pattern came back from 2 of 6 hangs 10.8 ms late, under
    // load, where a graph's cycles come irregularly).
    timespec after = shifted_ns(cycle, 500000);
    int64_t wanted_cycle_ns = graph_ns(cycle) - period_ns() / 2;
    if (later(not_before, after)) {
        after = not_before;
        wanted_cycle_ns = 0;
    }
    wait_here(later(until, after) ? after : until, wanted_cycle_ns);
}

// Queues the staged buffer once its sound fits in the lead, by the grid and
// by what the stream holds. Once the graph has taken nothing for its period
// and the margin, the buffer's sound is dropped instead, its time kept by
// the clock.
static int queue_staged()
{
    const uint32_t frames = staged_frames;
    for (;;) {
        run_loop(0);
        int64_t cycle_ns = 0;
        const int64_t held = look(cycle_ns);
        if (const int err = stream_status())
            return err;
        const timespec now = clock_now();
        if (!staged) {
            // The stream took the buffer back: its sound is lost, its time kept.
            pace_dropped(pace, now, frames);
            staged_frames = 0;
            staged_sound_end = 0;
            return 0;
        }
        // At most the lead beyond the buffer the graph takes next.
        const bool room = held >= 0 && held + staged_sound_end <= frames_of_ns(lead_ns, rate_hz) + quantum_frames();
        const pace_step step = pace_plan(pace, now, staged_sound_end, room);
        if (step.action == pace_drop) {
            drop_for_hang();
            pace_dropped(pace, now, frames);
            staged_frames = 0;
            staged_sound_end = 0;
            return 0;
        }
        if (step.action == pace_send)
            break;
        if (step.for_device) {
            wait_for_graph(step.until, held, cycle_ns, timespec{});
        } else if (!room && held >= 0) {
            // The piece's time comes before the graph has room for it: woken
            // then, it found none and waited again for the cycle that makes
            // room, two wake-ups a buffer (130 a second at 1024 frames,
            // against 94). It waits for that cycle, and no sooner than its time.
            wait_for_graph(shifted_ns(step.until, hang_margin_ns), held, cycle_ns, step.until);
        } else {
            wait_here(step.until, 0);
        }
    }
    const int err = queue_buffer(staged, frames);
    staged = nullptr;
    if (err < 0)
        return err;
    pace_sent(pace, clock_now(), frames);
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
            // Every buffer is queued (a tiny quantum): the graph gives one
            // back in a cycle, or it has hung and the sound is dropped.
            run_loop(0);
            int64_t cycle_ns = 0;
            look(cycle_ns);
            if (const int err = stream_status())
                return err;
            const pace_step step = pace_plan(pace, clock_now(), samples ? frames : 0, false);
            if (step.action == pace_drop) {
                drop_for_hang();
                pace_dropped(pace, clock_now(), frames);
                return 0;
            }
            wait_for_graph(step.until, 0, cycle_ns, timespec{});
            continue;
        }
        const uint32_t n = std::min(room, frames);
        int16_t *out = static_cast<int16_t *>(staged->buffer->datas[0].data) + staged_frames;
        if (pace.state == pace_resumed)
            samples = nullptr;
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
    pace_tone_starts(pace);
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
