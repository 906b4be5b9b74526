// SPDX-License-Identifier: MIT
#pragma once
#include <windows.h>

#include <ctime>

// The way out, on the program's own thread: the console's Ctrl+C,
// Ctrl+Break, a closed window, a logoff or a shutdown ask for it from a
// thread of the console's (process_setup.cpp), and the program's next wait
// carries it out, so that the output is closed and every COM object released
// before the process ends.

// From now on every wait also waits for event, and once it is set calls
// routine, which does not return. Until then (and in a test) waits wait for
// their time alone.
void end_with(HANDLE event, void (*routine)());
// The event end_with was given, or nullptr.
HANDLE end_asked_event();
// Calls the routine end_with was given.
[[noreturn]] void end_now();

// Waits until the clock reaches until, or also is signalled (nullptr: no
// such handle); ends the program there if that is asked for meanwhile.
// Returns 0, or the system's error code.
int wait_until_or(const timespec &until, HANDLE also);
