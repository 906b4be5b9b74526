// SPDX-License-Identifier: MIT
#include "stdout_pending.h"

#include <poll.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

// stdout's descriptor is the shell's too, so it is never made non-blocking.
void hold_stdout()
{
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
}

// Waits for stdout with poll: an error counts as ready, the write then fails
// at once and is not tried again.
void write_pending_stdout(int wait_ms)
{
    if (__fpending(stdout) == 0 || ferror(stdout))
        return;
    pollfd out = {STDOUT_FILENO, POLLOUT, 0};
    if (poll(&out, 1, wait_ms) > 0)
        fflush(stdout);
}
