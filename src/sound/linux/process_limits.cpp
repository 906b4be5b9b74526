// SPDX-License-Identifier: MIT
// What in the process itself keeps sound servers and devices out of reach,
// for the message that says none opened: the libraries name only what
// failed last (a refused connection for a socket that could not be made).

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>

#include "services.h"

// PipeWire's client holds 18 descriptors of its own as it plays (a socket,
// event and memory descriptors), libpulse's 3: fewer free than this and a
// library may fail.
static const long least_free_descriptors = 24;
// libpulse maps a 64 MiB memory pool, PipeWire's client some 20 MiB: an
// address space limited below this may leave a library without room.
static const rlim_t least_address_space = 256ull << 20;

// How many are open; every one allowed if there is none left to count them with.
static long open_descriptors(const rlimit &files)
{
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return errno == EMFILE ? long(files.rlim_cur) : -1;
    long n = 0;
    while (const dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n - 1;  // the folder's own
}

static bool set(const char *name)
{
    const char *v = getenv(name);
    return v && *v;
}

void hindrance_text(char *text, size_t size)
{
    text[0] = '\0';
    size_t used = 0;
    auto add = [&](const char *what) {
        if (used + 1 >= size)
            return;
        const int n = snprintf(text + used, size - used, "%s%s", used ? "; " : "", what);
        used += n > 0 ? std::min(size_t(n), size - 1 - used) : 0;
    };
    // Under su or sudo, or from a service, there is no session to find.
    if (!set("XDG_RUNTIME_DIR") && !set("PULSE_SERVER") && !set("PIPEWIRE_RUNTIME_DIR") && !set("PIPEWIRE_REMOTE"))
        add("no sound session is reachable (XDG_RUNTIME_DIR is not set): run kelvoran as the desktop's own "
            "user, from within its session");
    char line[160];
    rlimit files = {};
    const bool files_limited = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY;
    const long open = files_limited ? open_descriptors(files) : -1;
    if (open >= 0 && long(files.rlim_cur) - open < least_free_descriptors) {
        snprintf(line, sizeof line,
                 "the process may open only %lu descriptors, %ld of them open (ulimit -n): raise the limit",
                 (unsigned long)files.rlim_cur, open);
        add(line);
    }
    rlimit space = {};
    if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY && space.rlim_cur < least_address_space) {
        snprintf(line, sizeof line, "the process's address space is limited to %lu MiB (ulimit -v): raise the limit",
                 (unsigned long)(space.rlim_cur >> 20));
        add(line);
    }
}
