// SPDX-License-Identifier: MIT
#pragma once
#include "sound_output.h"

// Every output the program can use on Windows; services.cpp tries them in the
// order of the table in output_table.cpp.

extern const sound_output wasapi_output;  // wasapi_output.cpp: the default endpoint, shared mode

// Who is playing, as the mixer's list of applications shows it.
static const wchar_t session_name[] = L"kelvoran";
