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

// Who is playing, as the sound-server outputs tell mixers and the session
// manager, so that a mixer shows one application whichever output opened.
static const char app_name[] = "kelvoran";
static const char app_id[] = "org.kelvoran.kelvoran";
static const char app_icon_name[] = "kelvoran";  // installed in the hicolor icon theme
static const char stream_title[] = "Chord pattern";
