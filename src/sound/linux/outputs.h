// SPDX-License-Identifier: MIT
#pragma once
#include "sound_output.h"

// Every output the program can use, one file each; services.cpp tries them
// in the order of the table in output_table.cpp.

extern const sound_output pipewire_output;        // pipewire_output.cpp: a native PipeWire stream, when built
extern const sound_output pulse_output;           // pulse_output.cpp: a PulseAudio-protocol server, when built
extern const sound_output alsa_output;            // alsa_output.cpp: ALSA "default"
extern const sound_output speaker_event_output;   // speaker_output.cpp: the pcspkr input-event device
extern const sound_output console_tty0_output;    // speaker_output.cpp: KIOCSOUND on /dev/tty0
extern const sound_output console_output;         // speaker_output.cpp: KIOCSOUND on /dev/console
