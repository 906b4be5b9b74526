// SPDX-License-Identifier: MIT
#pragma once

// Buffers stdout whole, and keeps a reader that goes away from ending the
// program: the sound is what matters. Before anything is printed.
void hold_stdout();

// What the banner left in stdout's buffer, because a stopped or paused
// console or a full pipe would not take it, is written once stdout can take
// it: never waited for longer than wait_ms, so the tones keep their time.
// Each platform's layer has its own (stdout_pending.cpp).
void write_pending_stdout(int wait_ms);
