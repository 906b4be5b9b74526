// SPDX-License-Identifier: MIT
#pragma once
#include <dlfcn.h>

// An output may open its client library when it is first tried, instead of
// the program linking it (the PulseAudio output does): a library that a run
// does not use then maps nothing, and the program's resident size is mostly
// the libraries it maps. Such an output keeps the library's functions as
// pointers of the types the library's own header gives them.

// Looks up name in library into f; false when the library has no such function.
template <typename F> bool library_function(void *library, const char *name, F &f)
{
    f = reinterpret_cast<F>(dlsym(library, name));
    return f != nullptr;
}
