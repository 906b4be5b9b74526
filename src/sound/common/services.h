// SPDX-License-Identifier: MIT
#pragma once
#include <cstddef>

#include "sound_output.h"

// The outputs DosBeep and DosSleep try, best first: the program's table is in
// output_table.cpp; a test links a table of its own instead.
extern const sound_output *const output_table[];
extern const size_t output_table_size;

// Closes the output in use and forgets every choice and message, as at
// start: for the way out on Windows, and for tests that run the services
// more than once in one process.
void services_forget();

// What the policy asks of the process's own platform (each platform's
// process_setup.cpp and process_limits.cpp; a test links its own):

// Once, before any output opens: the standard files and the sound libraries'
// logs made ready, so that the policy's own messages are the ones said.
void process_prepare();
// Keeps a PC speaker from sounding on after the process ends or stops;
// called once a speaker opens.
void guard_speaker();
// What in the process keeps every output from opening, if anything: no
// session to reach, too few descriptors, too little address space; each
// with what to do about it, joined by "; ". Empty when nothing is known.
void hindrance_text(char *text, size_t size);
