// SPDX-License-Identifier: MIT
#pragma once
#include "sound_output.h"

// Every output the program can use on Windows; services.cpp tries them in the
// order of the table in output_table.cpp.

extern const sound_output wasapi_output;  // wasapi_output.cpp: the default endpoint, shared mode

// Who is playing, as the mixer's list of applications shows it: the name,
// and the icon as the program's own resource 1 (kelvoran.rc.in), after the
// path of the program.
static const wchar_t session_name[] = L"kelvoran";
static const wchar_t icon_resource[] = L",-1";
