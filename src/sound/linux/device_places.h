// SPDX-License-Identifier: MIT
#pragma once

#include "device_watch.h"

// What the Linux outputs read of the watch (device_watch.cpp) beside the
// policy's part: the sound servers' sockets, ALSA's device nodes and
// configuration files, the speaker's event device, watched with inotify; the
// places are read from the environment at start. A place changed while
// nobody watched counts as changed for ALSA (device_watch_generation).

// Moves on every change seen and every start: ALSA's configuration is read
// afresh when it moved since the last read.
unsigned device_watch_generation();

// Whether a PulseAudio-protocol server may answer: a socket where libpulse
// would connect (PULSE_SERVER, client.conf's default-server, else its
// runtime folders), or a server named that no file can show (tcp:, a host).
bool pulse_server_may_answer();
// Whether a PipeWire server may answer: its socket where libpipewire looks
// (PIPEWIRE_REMOTE, the runtime folder, /run/pipewire), or a remote named
// that no file can show (abstract, a list).
bool pipewire_server_may_answer();
