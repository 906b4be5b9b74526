// SPDX-License-Identifier: MIT
#pragma once

// Where an output could appear: the sound servers' sockets, ALSA's device
// nodes and configuration files, the speaker's event device, watched with
// inotify so that the policy looks for an output only after a change. Nothing
// here blocks or prints; the places are read from the environment at start.
// What cannot be watched (inotify failed or out of watches, a server named
// over the network) makes the watch blind, and the caller polls.

// Starts watching; a no-op while watching. A place changed while nobody
// watched counts as changed for ALSA (device_watch_generation).
void device_watch_start();
// Stops watching (while a stream plays, nothing needs to be looked for).
void device_watch_stop();
// Whether a watched place changed since the last call: reads what inotify
// queued, never waits. False while not watching.
bool device_watch_changed();
// Whether some place is not watched (or nothing is): changes may go unseen.
bool device_watch_blind();
// Whether something is there that an output may yet open though it did not:
// a server's socket (a server that starts, or refuses), an ALSA playback node.
bool device_watch_something_there();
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
