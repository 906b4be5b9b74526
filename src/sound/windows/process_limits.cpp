// SPDX-License-Identifier: MIT
// What keeps every output from opening, as the process itself can tell
// (services.h): nothing that a Windows process is known to lack.

#include "services.h"

void hindrance_text(char *text, size_t size)
{
    if (size > 0)
        text[0] = '\0';
}
