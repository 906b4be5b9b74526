// SPDX-License-Identifier: MIT
// Where the program's sound goes: the first of these that opens. The sound
// servers and the card come before the PC speaker, which is used only while
// none of them opens, and which is left as soon as one does.

#include "outputs.h"
#include "services.h"

const sound_output *const output_table[] = {
    &alsa_output,
    &speaker_event_output,
    &console_tty0_output,
    &console_output,
};
const size_t output_table_size = sizeof output_table / sizeof output_table[0];
