// SPDX-License-Identifier: MIT
// Where the program's sound goes on Windows: the default render endpoint,
// whichever it is at the moment.

#include "outputs.h"
#include "services.h"

const sound_output *const output_table[] = {
    &wasapi_output,
};
const size_t output_table_size = sizeof output_table / sizeof output_table[0];
