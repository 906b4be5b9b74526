// SPDX-License-Identifier: MIT
#pragma once
#include <dlfcn.h>

// The sound-server outputs open their client library when they are first
// tried, instead of the program linking it: a library a run does not use
// then maps nothing (the program's resident size is mostly the libraries it
// maps). Each output keeps its library's functions as pointers of the types
// the library's own header gives them.

// Looks up name in library into f; false when the library has no such function.
template <typename F> bool library_function(void *library, const char *name, F &f)
{
    f = reinterpret_cast<F>(dlsym(library, name));
    return f != nullptr;
}
