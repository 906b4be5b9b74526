// SPDX-License-Identifier: MIT
// The banner written by a thread of its own: a console whose output is
// paused (a selection in its window, Ctrl+S) or a full pipe blocks the write,
// and Windows has no way to ask first whether it would.

#include "stdout_pending.h"

#include <windows.h>

#include <cstdio>

// Written once by write_pending_stdout; read by it (the program's thread).
static HANDLE writer_thread = nullptr;

void hold_stdout()
{
    setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
}

static DWORD WINAPI write_stdout(void *)
{
    fflush(stdout);
    return 0;
}

// One write, once: nothing is printed on stdout after the banner.
void write_pending_stdout(int wait_ms)
{
    if (!writer_thread)
        writer_thread = CreateThread(nullptr, 0, write_stdout, nullptr, 0, nullptr);
    if (writer_thread && wait_ms > 0)
        WaitForSingleObject(writer_thread, DWORD(wait_ms));
}
