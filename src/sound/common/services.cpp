// SPDX-License-Identifier: MIT
// DosBeep and DosSleep: the policy that chooses an output from the table,
// tries again when there is none, and says on stderr what changed. What it
// asks of the process's own platform is in services.h.

#include "dos_services.h"

#include <cstdio>
#include <cstring>

#include "clock_time.h"
#include "device_watch.h"
#include "services.h"
#include "stdout_pending.h"

// Where an output may yet open (a server's socket is there, or a card's
// node), it is looked for again about once a second, and a PC speaker is
// left for it as soon as it opens. Where nothing is there, a look costs some
// 2.5 ms of CPU and finds nothing, so none is made until a watched place
// changes (device_watch.h).
static const int64_t retry_ns = 1000000000LL;
// A server's socket appears before the server has a sink to play on (the
// test server loads its sink after its protocol), and a card's node before
// udev lets us at it, so looks follow a change this often for this long: a
// server ready within 2 s of its socket is heard a quarter second after it
// is, well inside the 1.5 s a started server is given (tests/e2e/cases/late.sh).
static const int64_t settle_look_ns = 250000000LL;
static const int64_t settle_ns = 2000000000LL;
// Where a change cannot be seen (a server named by its network address,
// inotify out of watches), a look every 5 s costs a fifth of looking every
// second (about 0.5 ms of CPU a second, against the 1.6 ms the tones' own
// waits cost on the machine measured), and a server started then is heard
// at most 5 s later: about the time a desktop's session takes to start.
static const int64_t blind_look_ns = 5000000000LL;
// An output that played off pace, and is tried again for want of another,
// plays for a while before its pace is known (take_watch.h judges two seconds).
static const int64_t pace_known_ns = 3000000000LL;

// All written and read by DosBeep, DosSleep and the helpers below (one thread).
static bool started = false;
static const sound_output *current = nullptr;  // the output in use, or none: silence by the clock
static timespec next_retry;                    // earliest time to look for an output again
static bool change_awaited = false;            // no look until a watched place changes
static bool changed_once = false;              // a change was seen, at changed_at
static timespec changed_at;
static bool had_stream = false;                // once a stream has played, a lost one is waited for
static bool no_device_said = false;            // "no sound device" said, or a speaker, and no stream played since
static const sound_output *speaker_said = nullptr;  // the speaker last said to be playing
static bool lost_said = false;                 // "sound device lost" said, and nothing played since
static const sound_output *off_pace = nullptr;  // lost last for playing off the clock's pace: tried after the rest
static timespec opened_at;                     // when current opened

// Tries the outputs in the table's order, those of kind `kind` only, and one
// that played off pace last of all (it opens, but would play as badly); the
// first that opens becomes current. Fills *why with every output's failure,
// for the message: the last one alone may hide the cause (a server refused
// for want of memory, then a machine with no card).
static bool open_first(output_kind kind, char *why, size_t why_size)
{
    for (size_t i = 0; i <= output_table_size; ++i) {
        const sound_output *o = i < output_table_size ? output_table[i] : off_pace;
        if (!o || o->kind != kind || (i < output_table_size && o == off_pace))
            continue;
        const int err = o->open(o->device);
        if (err == 0) {
            current = o;
            opened_at = clock_now();
            if (kind == output_speaker)
                guard_speaker();
            return true;
        }
        const size_t used = strlen(why);
        snprintf(why + used, why_size - used, "%s%s: %s", used ? "; " : "", o->name, o->error_text(err));
    }
    return false;
}

// Whether to look for an output now: at once after a watched change, then
// as schedule_look set.
static bool look_due(const timespec &now)
{
    device_watch_start();
    if (device_watch_changed()) {
        changed_once = true;
        changed_at = now;
        change_awaited = false;
        next_retry = now;
    }
    return !change_awaited && !later(next_retry, now);
}

// When to look again after a look that left no stream playing.
static void schedule_look(const timespec &looked_at)
{
    int64_t period_ns = 0;
    if (changed_once && later(shifted_ns(changed_at, settle_ns), looked_at))
        period_ns = settle_look_ns;
    else if (device_watch_something_there())
        period_ns = retry_ns;
    else if (device_watch_blind())
        period_ns = blind_look_ns;
    change_awaited = period_ns == 0;
    // On the period's grid on the whole, not a period after a late look.
    const timespec on_time = shifted_ns(next_retry, period_ns);
    next_retry = later(on_time, looked_at) ? on_time : shifted_ns(looked_at, period_ns);
}

// The one place that chooses where tones go. A stream (sound server or card)
// is always preferred: while on a speaker it is looked for as schedule_look
// says. A speaker is taken only while no stream has played: a sound server
// that went away is waited for, and its listener is not to be beeped at
// instead.
static void choose_output()
{
    const timespec now = clock_now();
    if (started && !look_due(now))
        return;
    const bool first = !started;
    if (first) {
        started = true;
        process_prepare();
        pace_restart();
        device_watch_start();
        next_retry = now;
    }
    char why[1024] = "";
    const sound_output *speaker = current;  // a speaker in use, or none
    if (speaker)
        current = nullptr;
    if (open_first(output_stream, why, sizeof why)) {
        if (speaker)
            speaker->close();
        had_stream = true;
        // A lost stream is what says to look again.
        device_watch_stop();
        return;
    }
    schedule_look(now);
    if (speaker) {
        current = speaker;
        return;
    }
    // Said with every output's failure, and what in the process may be behind them.
    char hindrance[512] = "";
    const size_t streams_why = strlen(why);
    if (!had_stream && open_first(output_speaker, why, sizeof why)) {
        // Nothing may be behind a console's speaker, so which one plays is
        // said, and why no stream plays in its place.
        if (current != speaker_said) {
            hindrance_text(hindrance, sizeof hindrance);
            why[streams_why] = '\0';
            fprintf(stderr, "kelvoran: playing on the %s: no sound server or card opened: %s%s%s\n", current->name,
                    streams_why ? why : "none there", hindrance[0] ? "; " : "", hindrance);
        }
        speaker_said = current;
        no_device_said = true;
        return;
    }
    if (first) {
        hindrance_text(hindrance, sizeof hindrance);
        fprintf(stderr, "kelvoran: no sound device: %s%s%s\n", why[0] ? why : "no output", hindrance[0] ? "; " : "",
                hindrance);
        no_device_said = true;
    }
}

// Called after every tone that played: says what came of a message before.
// An output that played off pace is back only once it has kept the pace; it
// is then tried in its place again.
static void played()
{
    if (current->kind == output_speaker)
        return;
    if (current == off_pace) {
        if (later(shifted_ns(opened_at, pace_known_ns), clock_now()))
            return;
        off_pace = nullptr;
    }
    if (no_device_said)
        fprintf(stderr, "kelvoran: sound device found: %s\n", current->name);
    else if (lost_said)
        fprintf(stderr, "kelvoran: sound device back: %s\n", current->name);
    no_device_said = lost_said = false;
}

// The output in use failed: it is closed, said once, and tried again later;
// until then the pace is kept by the clock.
static void lose_output(int err)
{
    if (!lost_said && !no_device_said)
        fprintf(stderr, "kelvoran: sound device lost: %s: %s\n", current->name, current->error_text(err));
    lost_said = !no_device_said;
    if (err == output_off_pace)
        off_pace = current;
    current->close();
    current = nullptr;
    pace_restart();
    next_retry = shifted_ns(clock_now(), retry_ns);
    change_awaited = false;
}

uint16_t DosBeep(uint16_t frequency_hz, uint16_t duration_ms)
{
    write_pending_stdout(0);
    if (!current || current->kind == output_speaker)
        choose_output();
    if (current) {
        const int err = current->tone(frequency_hz, duration_ms);
        if (err == 0) {
            played();
            return 0;
        }
        lose_output(err);
    }
    return pace_wait_ms(duration_ms) == 0 ? 1 : 2;
}

uint16_t DosSleep(uint32_t time_ms)
{
    if (current) {
        const int err = current->rest(time_ms);
        if (err == 0)
            return 0;
        lose_output(err);
    }
    return pace_wait_ms(time_ms) == 0 ? 0 : 1;
}

void services_forget()
{
    if (current)
        current->close();
    current = off_pace = speaker_said = nullptr;
    started = had_stream = no_device_said = lost_said = change_awaited = changed_once = false;
    device_watch_stop();
}
