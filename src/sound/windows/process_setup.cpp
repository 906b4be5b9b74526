// SPDX-License-Identifier: MIT
// What the policy asks of a Windows process (services.h), and the way out:
// COM for the program's thread, and the console's requests to end carried
// out on that thread (process_end.h).

#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cstdlib>

#include "endpoints.h"
#include "process_end.h"
#include "services.h"

// What a console program ended by Ctrl+C returns on Windows.
static const DWORD ended_by_console = 0xC000013AUL;
// How long a console's request waits for the program's thread to end the
// process before the system's own handler ends it: the longest wait of the
// program is a piece of a tone, and closing the output takes a few ms.
static const DWORD end_grace_ms = 1000;

// Made once by process_prepare; set by on_console_request, waited for by the program's waits.
static HANDLE end_event = nullptr;

// On a thread of the console's: asks the program's thread to end, and gives
// it the time to. Returning ends the process by the system's own handler.
static BOOL WINAPI on_console_request(DWORD request)
{
    switch (request) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        SetEvent(end_event);
        Sleep(end_grace_ms);
        return FALSE;
    default:
        return FALSE;
    }
}

// Closes the output in use, releases the endpoints, leaves COM and ends the
// process, with the code the console's request calls for.
[[noreturn]] static void end_program()
{
    services_forget();
    endpoints_release();
    CoUninitialize();
    // What the banner may still hold is not waited for: a paused console
    // would hold the way out.
    _exit(int(ended_by_console));
}

void process_prepare()
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    end_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (end_event) {
        end_with(end_event, end_program);
        SetConsoleCtrlHandler(on_console_request, TRUE);
    }
}

// Windows has no PC speaker of the program's own to guard.
void guard_speaker() {}
