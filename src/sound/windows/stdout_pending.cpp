// SPDX-License-Identifier: MIT
// stdout goes through a pipe of the program's own, which a thread copies to
// the real stdout: a console whose output is paused (a selection in its
// window, Ctrl+S) or a full pipe then blocks that thread, never the tones.
// Windows has no way to ask first whether a write would block, and the C
// library may write at a printf whatever buffering it was asked for.

#include "stdout_pending.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>

// Room in the program's own pipe: the banner and more.
static const DWORD pipe_room_bytes = 65536;

// Written once by hold_stdout; read by the copying thread.
static HANDLE pipe_out = nullptr;   // what the program writes is read here
static HANDLE real_stdout = nullptr;

// Copies the pipe to the real stdout until either end is gone.
static DWORD WINAPI copy_stdout(void *)
{
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipe_out, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        for (DWORD done = 0, put = 0; done < got; done += put)
            if (!WriteFile(real_stdout, buffer + done, got - done, &put, nullptr))
                return 0;
    }
    return 0;
}

void hold_stdout()
{
    setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    // A handle of the copier's own: stdout's descriptor, moved onto the pipe, closes the one it had.
    const HANDLE process = GetCurrentProcess();
    const HANDLE given = GetStdHandle(STD_OUTPUT_HANDLE);
    if (!given || given == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(process, given, process, &real_stdout, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return;
    HANDLE pipe_in = nullptr;
    if (!CreatePipe(&pipe_out, &pipe_in, nullptr, pipe_room_bytes)) {
        CloseHandle(real_stdout);
        return;
    }
    // Text mode, as stdout's own: the C library ends the lines in CRLF.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(pipe_in), _O_TEXT);
    if (fd < 0 || _dup2(fd, _fileno(stdout)) != 0) {
        if (fd >= 0)
            _close(fd);
        else
            CloseHandle(pipe_in);
        CloseHandle(pipe_out);
        return;
    }
    _close(fd);
    const HANDLE copier = CreateThread(nullptr, 0, copy_stdout, nullptr, 0, nullptr);
    if (copier)
        CloseHandle(copier);
}

// The program's pipe has room for all it writes, so this never waits; once
// the banner has gone into it, nothing more comes, and the tones' calls
// cost nothing.
void write_pending_stdout(int)
{
    static bool flushed = false;  // written and read here (the program's thread)
    if (flushed)
        return;
    flushed = true;
    fflush(stdout);
}
