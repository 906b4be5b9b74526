// SPDX-License-Identifier: MIT
// A PulseAudio-protocol client (PulseAudio, or PipeWire's pipewire-pulse), as
// a device of the stream writer (stream_writer.h).
//
// Cost comes from wake-ups, the server's and ours, not from the sound: one
// event loop of its own (pulse_loop.h), iterated without blocking only when a
// piece goes out; a sink latency long enough that the server renders seldom,
// and a minreq so large that it hardly ever sends a request.
//
// The clock paces, the server checks: every write carries a timing question,
// answered while we sleep and read at the next look. Its read index shows
// what the server holds and how much it takes at a time. No piece goes out
// while the last question is unanswered, so a server that stops answering is
// sent at most one more write.
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/proplist.h>
#include <pulse/stream.h>

#include <algorithm>
#include <vector>

#include "clock_time.h"
#include "device_places.h"
#include "library_function.h"
#include "outputs.h"
#include "pulse_loop.h"
#include "pulse_take.h"
#include "stream_writer.h"
#include "tone_wave.h"

// The sink latency asked for: the server renders, taking that much from the
// stream at a time, once per that long (doc/design.md, sink_us).
static const int64_t sink_us = 7000;
// The take until it has been measured (pulse_take.h): PipeWire's largest
// usual period, 2048 frames.
static const int64_t first_take_us = 43000;
// Requests from the server would wake nobody, but cost it a message each.
static const int64_t minreq_us = 250000;
// Longest wait, after a hang, for the server's sink to catch up with the clock.
static const int64_t catch_up_wait_us = 20000;
// How far ahead its sink must have rendered for the silence after a hang to
// come before it renders on (doc/design.md, catch_up_ahead_us).
static const int64_t catch_up_ahead_us = 2000;
// Longest open.
static const int64_t open_wait_us = 450000;

static const uint32_t rate_hz = 48000;
static const uint32_t frame_bytes = 2;  // s16 mono

// libpulse, opened by load_library when this output is first tried: with
// what it links (libsndfile and its codecs, X11, D-Bus, systemd) it maps
// some 1.7 MiB, which a run on PipeWire, ALSA or the speaker would carry
// for nothing (library_function.h).
struct pulse_library {
    decltype(&pa_context_connect) context_connect;
    decltype(&pa_context_disconnect) context_disconnect;
    decltype(&pa_context_errno) context_errno;
    decltype(&pa_context_get_state) context_get_state;
    decltype(&pa_context_new_with_proplist) context_new_with_proplist;
    decltype(&pa_context_unref) context_unref;
    decltype(&pa_operation_get_state) operation_get_state;
    decltype(&pa_operation_unref) operation_unref;
    decltype(&pa_proplist_free) proplist_free;
    decltype(&pa_proplist_new) proplist_new;
    decltype(&pa_proplist_sets) proplist_sets;
    decltype(&pa_stream_connect_playback) stream_connect_playback;
    decltype(&pa_stream_cork) stream_cork;
    decltype(&pa_stream_disconnect) stream_disconnect;
    decltype(&pa_stream_flush) stream_flush;
    decltype(&pa_stream_get_state) stream_get_state;
    decltype(&pa_stream_get_timing_info) stream_get_timing_info;
    decltype(&pa_stream_new) stream_new;
    decltype(&pa_stream_unref) stream_unref;
    decltype(&pa_stream_update_timing_info) stream_update_timing_info;
    decltype(&pa_stream_write) stream_write;
    decltype(&pa_strerror) strerror;
};
// Written by load_library, once it has them all; read by all.
static pulse_library pa;
static bool library_loaded = false;

// What open returns when libpulse is not there.
static const int err_no_library = -10000;
// What open returns when no server socket is there, with libpulse's own
// words for it, which it may not have been opened to give.
static const int err_no_server = -10001;

// Written by pulse_open and pulse_close; read by all.
static pa_mainloop_api *loop = nullptr;
static pa_context *context = nullptr;
static pa_stream *stream = nullptr;

// What the server takes at a time: what it granted, then as the answers
// show it. Written by pulse_open and pulse_look.
static pulse_take take;

// The stream starts corked and plays once the lead is queued: started by its
// first frame, a sink that renders ahead of the clock took that frame's piece
// alone (doc/design.md, corked). Written by pulse_open and pulse_wait.
static bool corked = false;
// The timing question in flight, asked by ask_timing after a write, and when.
static pa_operation *timing_op = nullptr;
static timespec asked_at;
// Silence to send in place of sound. Written by pulse_write.
static std::vector<int16_t> silence;

// The pieces and their pace. Written by pulse_open and the writer.
static stream_writer writer;

static int64_t frames_of_us(int64_t us)
{
    return frames_of_ns(us * 1000, rate_hz);
}

// The context's last error as a code of ours (never 0).
static int context_error()
{
    const int err = pa.context_errno(context);
    return -(err > 0 ? err : PA_ERR_UNKNOWN);
}

// 0 while the connection and the stream are up, else why not.
static int alive()
{
    if (!context)
        return -PA_ERR_BADSTATE;
    const pa_context_state_t cs = pa.context_get_state(context);
    if (!PA_CONTEXT_IS_GOOD(cs)) {
        const int err = pa.context_errno(context);
        return -(err > 0 ? err : PA_ERR_CONNECTIONTERMINATED);
    }
    if (stream && !PA_STREAM_IS_GOOD(pa.stream_get_state(stream))) {
        const int err = pa.context_errno(context);
        return -(err > 0 ? err : PA_ERR_KILLED);
    }
    return 0;
}

// One pass of the loop: handles what the server sent, sends what is queued;
// waits at most wait_us for something to happen.
static int iterate(int64_t wait_us)
{
    if (pulse_loop_iterate(wait_us) < 0)
        return -PA_ERR_INTERNAL;
    return alive();
}

// Runs the loop until done() or the clock reaches deadline; 0 when done.
// Each pass costs a handful of system calls, so none is made when done already.
static int wait_for(bool (*done)(), const timespec &deadline)
{
    for (;;) {
        if (done())
            return alive();
        const int64_t left_us = ns_between(clock_now(), deadline) / 1000;
        if (left_us <= 0)
            return -PA_ERR_TIMEOUT;
        const int err = iterate(left_us);
        if (err < 0)
            return err;
    }
}

static bool context_settled()
{
    return pa.context_get_state(context) != PA_CONTEXT_CONNECTING &&
           pa.context_get_state(context) != PA_CONTEXT_AUTHORIZING &&
           pa.context_get_state(context) != PA_CONTEXT_SETTING_NAME &&
           pa.context_get_state(context) != PA_CONTEXT_UNCONNECTED;
}

static bool stream_settled()
{
    return pa.stream_get_state(stream) != PA_STREAM_CREATING && pa.stream_get_state(stream) != PA_STREAM_UNCONNECTED;
}

static bool timing_answered()
{
    if (timing_op && pa.operation_get_state(timing_op) == PA_OPERATION_RUNNING)
        return false;
    return true;
}

// Handles all the server has sent, without waiting, until the timing answer
// is in: a pass reads one message, and after a stall several wait.
static int read_all()
{
    while (!timing_answered()) {
        const int n = pulse_loop_iterate(0);
        if (n < 0)
            return -PA_ERR_INTERNAL;
        if (const int err = alive())
            return err;
        if (n == 0)
            break;
    }
    return 0;
}

static void ask_timing()
{
    if (timing_op)
        pa.operation_unref(timing_op);
    timing_op = pa.stream_update_timing_info(stream, nullptr, nullptr);
    asked_at = clock_now();
}

// Sends frames of samples (silence for nullptr); 0, or why not.
static int send(const int16_t *samples, int64_t frames)
{
    if (!samples) {
        if (silence.size() < size_t(frames))
            silence.resize(size_t(frames));
        samples = silence.data();
    }
    const int err = pa.stream_write(stream, samples, size_t(frames) * frame_bytes, nullptr, 0, PA_SEEK_RELATIVE);
    return err < 0 ? err : 0;
}

// The server's answer, if it came, says what it holds: its write index
// (which libpulse moves on by every write since) less its read index, and
// what its sink has taken and not yet played (its latency). Only an answer
// from a steady flow measures the take: across a dry queue or a hang the
// read index jumps.
static int pulse_look(const timespec &, stream_flow flow, device_look &seen)
{
    // An answer that came while the program slept (or was starved) must be
    // read before its absence can say that the server hangs.
    if (const int err = read_all())
        return err;
    if (flow != flow_steady)
        take_broken(take);
    if (timing_op && !timing_answered()) {
        seen = {look_asked, asked_at, 0, take.take_frames};
        return 0;
    }
    if (!timing_op)
        return 0;
    const bool done = pa.operation_get_state(timing_op) == PA_OPERATION_DONE;
    pa.operation_unref(timing_op);
    timing_op = nullptr;
    const pa_timing_info *info = done ? pa.stream_get_timing_info(stream) : nullptr;
    if (!info || info->read_index_corrupt || info->write_index_corrupt)
        return 0;
    if (flow == flow_steady)
        measure_take(take, info->read_index, info->playing != 0, asked_at);
    const int64_t held = std::max<int64_t>(0, (info->write_index - info->read_index) / frame_bytes);
    seen = {look_seen, asked_at, held, take.take_frames, frames_of_us(int64_t(info->sink_usec))};
    return 0;
}

// No piece goes out while a question is unanswered.
static bool pulse_room(int64_t)
{
    return timing_answered();
}

// The piece and its question go now; the answer waits in the socket.
static int64_t pulse_write(const stream_piece &piece)
{
    if (const int err = send(piece.samples, piece.frames))
        return err;
    ask_timing();
    if (const int err = iterate(0))
        return err;
    return piece.frames;
}

// The answer to a question asked during a hang can come before the sink has
// rendered the time it missed (doc/design.md, caught_up): the server is asked
// again until its sink is ahead of the clock, for a short while at most.
// Written by caught_up_answered; read by wait_for_catch_up and pulse_flush.
static bool caught_up = false;
static timespec rendered_to;
static bool caught_up_answered()
{
    if (!timing_answered())
        return false;
    const bool done = timing_op && pa.operation_get_state(timing_op) == PA_OPERATION_DONE;
    const pa_timing_info *info = done ? pa.stream_get_timing_info(stream) : nullptr;
    caught_up = info && int64_t(info->sink_usec) >= catch_up_ahead_us;
    if (caught_up)
        rendered_to = shifted_ns(asked_at, std::min<int64_t>(int64_t(info->sink_usec), most_take_us) * 1000);
    return true;
}

static int wait_for_catch_up()
{
    const timespec deadline = shifted_ns(clock_now(), catch_up_wait_us * 1000);
    caught_up = false;
    for (;;) {
        ask_timing();
        const int err = wait_for(caught_up_answered, deadline);
        if (err == -PA_ERR_TIMEOUT || (err == 0 && caught_up))
            return 0;
        if (err < 0)
            return err;
    }
}

// What the server holds is dropped; what goes out next is rendered after
// what its sink has rendered by then. The flush goes out at once, so that
// the silence sent next follows it straight away.
static int pulse_flush(const timespec &, timespec &from)
{
    if (const int err = wait_for_catch_up())
        return err;
    if (pa_operation *op = pa.stream_flush(stream, nullptr, nullptr))
        pa.operation_unref(op);
    take_broken(take);
    const timespec now = clock_now();
    from = caught_up && later(rendered_to, now) ? rendered_to : now;
    return iterate(0);
}

// Waiting for the clock, the lead is queued: the stream plays from then.
// Waiting for the server, a question is out (one is asked if none is) and
// its answer ends the wait.
static int pulse_wait(const timespec &until, bool for_take)
{
    if (!for_take) {
        if (corked) {
            if (pa_operation *op = pa.stream_cork(stream, 0, nullptr, nullptr))
                pa.operation_unref(op);
            corked = false;
            if (const int err = iterate(0))
                return err;
        }
        sleep_until(until);
        return 0;
    }
    if (timing_answered())
        ask_timing();
    const int err = wait_for(timing_answered, until);
    return err == -PA_ERR_TIMEOUT ? 0 : err;
}

static const stream_device pulse_device = {
    clock_now, pulse_look, pulse_room, pulse_write, pulse_flush, pulse_wait,
};

// Ends everything without waiting for the server: it may be dead or stopped.
static void close_all()
{
    if (timing_op)
        pa.operation_unref(timing_op);
    timing_op = nullptr;
    if (stream) {
        pa.stream_disconnect(stream);
        pa.stream_unref(stream);
    }
    stream = nullptr;
    if (context) {
        pa.context_disconnect(context);
        pa.context_unref(context);
    }
    context = nullptr;
    if (loop)
        pulse_loop_free();
    loop = nullptr;
}

// Opens libpulse and finds its functions, once; a library that is not
// there is looked for again at the next open. It is never closed: libpulse
// is not made to be unloaded.
static bool load_library()
{
    if (library_loaded)
        return true;
    void *library = dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return false;
    library_loaded =
           library_function(library, "pa_context_connect", pa.context_connect) &&
           library_function(library, "pa_context_disconnect", pa.context_disconnect) &&
           library_function(library, "pa_context_errno", pa.context_errno) &&
           library_function(library, "pa_context_get_state", pa.context_get_state) &&
           library_function(library, "pa_context_new_with_proplist", pa.context_new_with_proplist) &&
           library_function(library, "pa_context_unref", pa.context_unref) &&
           library_function(library, "pa_operation_get_state", pa.operation_get_state) &&
           library_function(library, "pa_operation_unref", pa.operation_unref) &&
           library_function(library, "pa_proplist_free", pa.proplist_free) &&
           library_function(library, "pa_proplist_new", pa.proplist_new) &&
           library_function(library, "pa_proplist_sets", pa.proplist_sets) &&
           library_function(library, "pa_stream_connect_playback", pa.stream_connect_playback) &&
           library_function(library, "pa_stream_cork", pa.stream_cork) &&
           library_function(library, "pa_stream_disconnect", pa.stream_disconnect) &&
           library_function(library, "pa_stream_flush", pa.stream_flush) &&
           library_function(library, "pa_stream_get_state", pa.stream_get_state) &&
           library_function(library, "pa_stream_get_timing_info", pa.stream_get_timing_info) &&
           library_function(library, "pa_stream_new", pa.stream_new) &&
           library_function(library, "pa_stream_unref", pa.stream_unref) &&
           library_function(library, "pa_stream_update_timing_info", pa.stream_update_timing_info) &&
           library_function(library, "pa_stream_write", pa.stream_write) &&
           library_function(library, "pa_strerror", pa.strerror);
    return library_loaded;
}

static int pulse_open(const char *server)
{
    if (loop)
        return 0;
    // No context without a server to talk to: one made to fail costs some
    // 150 system calls at every look for an output.
    if (!server && !pulse_server_may_answer())
        return err_no_server;
    if (!load_library())
        return err_no_library;
    const timespec deadline = shifted_ns(clock_now(), open_wait_us * 1000);
    loop = pulse_loop_new();
    // Who is playing, for mixers: the same as the PipeWire output gives.
    // libpulse adds the process's id, binary and user itself, and the server
    // hands the client's properties on to its streams.
    pa_proplist *identity = pa.proplist_new();
    pa.proplist_sets(identity, PA_PROP_APPLICATION_ID, app_id);
    pa.proplist_sets(identity, PA_PROP_APPLICATION_ICON_NAME, app_icon_name);
    context = pa.context_new_with_proplist(loop, app_name, identity);
    pa.proplist_free(identity);
    int err = context ? 0 : -PA_ERR_INTERNAL;
    if (err == 0 && pa.context_connect(context, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        err = context_error();
    if (err == 0)
        err = wait_for(context_settled, deadline);
    if (err == 0)
        err = alive();
    if (err == 0) {
        const pa_sample_spec format = {PA_SAMPLE_S16LE, rate_hz, 1};
        // No media role, so that the stream is this application's own: mixers
        // list it, and the server keeps its volume by the application's id.
        stream = pa.stream_new(context, stream_title, &format, nullptr);
        if (!stream)
            err = context_error();
    }
    if (err == 0) {
        // Traditional mode: the server asks the sink for tlength - 2 minreq,
        // and sends a request each time minreq has been played. Once
        // uncorked, the stream plays from its first frame and, after running
        // dry, from the next, so a stop does not eat into the pattern that
        // follows.
        const auto minreq = uint32_t(frames_of_us(minreq_us) * frame_bytes);
        pa_buffer_attr attr;
        attr.tlength = uint32_t(frames_of_us(sink_us) * frame_bytes) + 2 * minreq;
        attr.maxlength = attr.tlength;
        attr.minreq = minreq;
        attr.prebuf = frame_bytes;
        attr.fragsize = uint32_t(-1);
        if (pa.stream_connect_playback(stream, nullptr, &attr, PA_STREAM_START_CORKED, nullptr, nullptr) < 0)
            err = context_error();
    }
    if (err == 0)
        err = wait_for(stream_settled, deadline);
    if (err == 0)
        err = alive();
    if (err == 0) {
        // The first answer says what latency the sink granted.
        ask_timing();
        err = wait_for(timing_answered, deadline);
    }
    if (err == 0) {
        const pa_timing_info *info = pa.stream_get_timing_info(stream);
        int64_t granted_us = info && info->configured_sink_usec > 0 ? int64_t(info->configured_sink_usec) : sink_us;
        const timespec origin = clock_now();
        take_start(take, rate_hz, frame_bytes, frames_of_us(granted_us), frames_of_us(first_take_us), origin);
        corked = true;
        // Nothing of an earlier stream counts in this one's account.
        writer_start(writer, pulse_device, rate_hz, take.take_frames, 0, origin);
        return 0;
    }
    close_all();
    return err;
}

static int pulse_tone(uint16_t frequency_hz, uint32_t duration_ms)
{
    if (!stream)
        return -PA_ERR_BADSTATE;
    const auto frames = uint32_t(frames_of_us(int64_t(duration_ms) * 1000));
    return writer_tone(writer, tone_wave(frequency_hz, frames, rate_hz, 1), frames);
}

static int pulse_rest(uint32_t duration_ms)
{
    if (!stream)
        return -PA_ERR_BADSTATE;
    return writer_rest(writer, frames_of_us(int64_t(duration_ms) * 1000));
}

static void pulse_close()
{
    close_all();
}

static const char *pulse_error_text(int err)
{
    if (err == err_no_server)
        return "Connection refused";
    if (err == err_no_library || !library_loaded)
        return "libpulse.so.0 could not be loaded";
    return pa.strerror(-err);
}

extern const sound_output pulse_output = {
    "PulseAudio", output_stream, nullptr, pulse_open, pulse_tone, pulse_rest, pulse_close, pulse_error_text,
};
