// SPDX-License-Identifier: MIT
// What the policy asks of a Linux process (services.h): its standard files
// and the libraries' logs set up before any output opens, and a PC speaker
// kept from sounding on after the program ends.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <initializer_list>

#include "pc_speaker.h"
#include "services.h"

// A PC speaker sounds on after the process ends, so the signals that end or
// suspend it silence the speaker first, then take their default action. Only
// write() or ioctl() on the open descriptor happen here.
static void silence_and_end(int sig)
{
    speaker_silence_from_signal();
    signal(sig, SIG_DFL);
    raise(sig);  // delivered as the handler returns: the default action
}

static void silence_and_stop(int sig)
{
    speaker_silence_from_signal();
    signal(sig, SIG_DFL);
    sigset_t this_one;
    sigemptyset(&this_one);
    sigaddset(&this_one, sig);
    sigprocmask(SIG_UNBLOCK, &this_one, nullptr);
    raise(sig);  // stops here until continued
    signal(sig, silence_and_stop);
}

// A signal that was ignored when the program started (nohup, a background
// job) stays ignored.
static void catch_unless_ignored(int sig, void (*handler)(int))
{
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
        return;
    struct sigaction act = {};
    act.sa_handler = handler;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESTART;
    sigaction(sig, &act, nullptr);
}

void guard_speaker()
{
    static bool guarded = false;
    if (guarded)
        return;
    guarded = true;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        catch_unless_ignored(sig, silence_and_end);
    catch_unless_ignored(SIGTSTP, silence_and_stop);
}

// A program started with stdin, stdout or stderr closed would hand those
// numbers to the first files a sound library opens, and the messages below
// would land in them.
static void fill_stdio()
{
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0) {
            const int null_fd = open("/dev/null", O_RDWR);
            if (null_fd >= 0 && null_fd != fd) {
                dup2(null_fd, fd);
                close(null_fd);
            }
        }
}

// libpulse (the PulseAudio output, and ALSA's pulse plugin) prints its own
// errors on stderr at every try, four a second for ever when the process is
// short of memory or descriptors; the outputs' own failures are said here
// instead, once. Its documented switch to the system's log (the journal, or
// syslog where it was built without one) is the environment, read at its
// first message, so it is set before any output opens. A user who set any of
// its log variables keeps them. PipeWire's log is turned off where it starts.
static void keep_library_logs_off_stderr()
{
    if (getenv("PULSE_LOG") || getenv("PULSE_LOG_JOURNAL") || getenv("PULSE_LOG_SYSLOG"))
        return;
    setenv("PULSE_LOG_JOURNAL", "1", 0);
    setenv("PULSE_LOG_SYSLOG", "1", 0);
}

void process_prepare()
{
    fill_stdio();
    keep_library_logs_off_stderr();
}
