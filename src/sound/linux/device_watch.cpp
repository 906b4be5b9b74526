// SPDX-License-Identifier: MIT
// The places an output could appear, and one inotify descriptor on them.
// A place that does not exist yet is watched through the nearest folder
// above it that does, for the name that leads to it; once that appears, the
// watch moves down. Folders above a place see only entries come and go, not
// writes: /dev above a missing /dev/snd would otherwise queue an event for
// every close of /dev/null on the machine.

#include "device_places.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum place_kind {
    place_socket,  // a server's socket: appears and goes
    place_file,    // a configuration file: written too
    place_folder,  // a folder any entry of which counts (conf.d, /dev/snd)
};

struct place {
    std::string path;
    place_kind kind;
};

struct watch {
    int wd;
    std::string path;
};

}  // namespace

// Written by device_watch_start and device_watch_stop; read by the rest.
static int inotify_fd = -1;
static std::vector<place> places;
static bool named_unseen = false;  // a server named that no file shows (tcp:, a host name)
// Written by arm and device_watch_changed; read by touches_place.
static std::vector<watch> watches;
// Written by arm; read by device_watch_blind.
static bool unwatched = false;  // some place could not be watched (out of watches, no access)
// Moved by device_watch_start and device_watch_changed; read by the ALSA output.
static unsigned generation = 0;

static const uint32_t entries_mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ONLYDIR;
// udev sets a node's owner and ACL after making it; an editor may write a file in place.
static const uint32_t writes_mask = IN_CLOSE_WRITE | IN_ATTRIB;

static std::string env_or(const char *name, const std::string &otherwise)
{
    const char *v = getenv(name);
    return v && *v ? std::string(v) : otherwise;
}

static std::string home_dir()
{
    return env_or("HOME", "");
}

static std::string config_home()
{
    return env_or("XDG_CONFIG_HOME", home_dir() + "/.config");
}

static bool is_socket(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

static bool is_folder(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

static std::string parent_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Without doubled or trailing slashes, so that paths compare as strings.
static std::string tidy(const std::string &path)
{
    std::string out;
    for (char c : path)
        if (c != '/' || out.empty() || out.back() != '/')
            out += c;
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

// Sets *server to the last default-server line of the file at path; false
// when it does not open.
static bool read_default_server(const std::string &path, std::string *server)
{
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return false;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        char value[512];
        if (sscanf(line, " default-server = %511[^\n#;]", value) == 1) {
            *server = value;
            while (!server->empty() && (server->back() == ' ' || server->back() == '\t'))
                server->pop_back();
        }
    }
    fclose(f);
    return true;
}

// The default-server the client.conf libpulse reads names, or "": the file
// PULSE_CLIENTCONFIG names, else the user's, else the system's (the first
// that opens), then the .conf files of its drop-in folder in name order. The
// files and folders it could read go to *files and *folders.
static std::string default_server(std::vector<std::string> *files, std::vector<std::string> *folders)
{
    std::vector<std::string> paths;
    if (getenv("PULSE_CLIENTCONFIG"))
        paths.push_back(getenv("PULSE_CLIENTCONFIG"));
    else
        paths = {config_home() + "/pulse/client.conf", "/etc/pulse/client.conf"};
    std::string server;
    for (const std::string &path : paths) {
        if (files) {
            files->push_back(path);
            folders->push_back(path + ".d");
        }
        if (!read_default_server(path, &server))
            continue;
        dirent **entries = nullptr;
        const int n = scandir((path + ".d").c_str(), &entries, nullptr, alphasort);
        for (int i = 0; i < n; ++i) {
            const std::string name = entries[i]->d_name;
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0)
                read_default_server(path + ".d/" + name, &server);
            free(entries[i]);
        }
        free(entries);
        break;
    }
    return server;
}

// The sockets libpulse connects to, in its order; false when a server is
// named that no file shows. The client.conf files and folders it could read
// go to *files and *folders (when not nullptr).
static bool pulse_sockets(std::vector<std::string> *sockets, std::vector<std::string> *files,
                          std::vector<std::string> *folders)
{
    std::string servers = env_or("PULSE_SERVER", "");
    if (servers.empty())
        servers = default_server(files, folders);
    if (!servers.empty()) {
        bool all_seen = true;
        char *save = nullptr;
        for (char *s = strtok_r(&servers[0], " \t", &save); s; s = strtok_r(nullptr, " \t", &save)) {
            if (s[0] == '{' && strchr(s, '}'))
                s = strchr(s, '}') + 1;  // {machine id}: for that machine only
            if (strncmp(s, "unix:", 5) == 0)
                s += 5;
            if (s[0] == '/')
                sockets->push_back(tidy(s));
            else
                all_seen = false;
        }
        return all_seen;
    }
    std::string runtime = env_or("PULSE_RUNTIME_PATH", "");
    if (runtime.empty() && getenv("XDG_RUNTIME_DIR") && *getenv("XDG_RUNTIME_DIR"))
        runtime = std::string(getenv("XDG_RUNTIME_DIR")) + "/pulse";
    if (runtime.empty()) {
        // libpulse's fallback without a runtime folder: one in the user's
        // configuration, named for the machine.
        char id[64] = "";
        FILE *f = fopen("/etc/machine-id", "re");
        if (!f)
            f = fopen("/var/lib/dbus/machine-id", "re");
        if (f) {
            if (!fgets(id, sizeof id, f))
                id[0] = 0;
            fclose(f);
        }
        id[strcspn(id, "\n")] = 0;
        if (!id[0])
            return false;
        runtime = config_home() + "/pulse/" + id + "-runtime";
    }
    sockets->push_back(tidy(runtime + "/native"));
    sockets->push_back("/var/run/pulse/native");  // the system-wide server
    return true;
}

// The sockets libpipewire connects to, in its order: the remote named by
// PIPEWIRE_REMOTE (pipewire-0 by default) as a path, or in the runtime
// folder (PIPEWIRE_RUNTIME_DIR, else XDG_RUNTIME_DIR, else USERPROFILE),
// then in the system's /run/pipewire; false for a remote no file shows
// (abstract, a list).
static bool pipewire_sockets(std::vector<std::string> *sockets)
{
    const std::string remote = env_or("PIPEWIRE_REMOTE", "pipewire-0");
    if (remote[0] == '@' || remote[0] == '[' || remote.find(',') != std::string::npos)
        return false;
    if (remote[0] == '/') {
        sockets->push_back(tidy(remote));
        return true;
    }
    std::string dir = env_or("PIPEWIRE_RUNTIME_DIR", "");
    if (!getenv("PIPEWIRE_RUNTIME_DIR"))
        dir = getenv("XDG_RUNTIME_DIR") ? env_or("XDG_RUNTIME_DIR", "") : env_or("USERPROFILE", "");
    if (!dir.empty())
        sockets->push_back(tidy(dir + "/" + remote));
    sockets->push_back("/run/pipewire/" + remote);
    return true;
}

static void add_place(const std::string &path, place_kind kind)
{
    if (!path.empty() && path[0] == '/')
        places.push_back({tidy(path), kind});
}

// Every place, from the environment: the servers' sockets, then what
// alsa-lib reads on Debian (its alsa.conf loads the conf.d folders and the
// system's and user's files; the pulse plugin's hook loads pulse-alsa.conf
// when a server answers), then the device nodes.
static void find_places()
{
    places.clear();
    std::vector<std::string> sockets, files, folders;
    named_unseen = !pulse_sockets(&sockets, &files, &folders);
    named_unseen = !pipewire_sockets(&sockets) || named_unseen;
    for (const std::string &s : sockets)
        add_place(s, place_socket);
    for (const std::string &f : files)
        add_place(f, place_file);
    for (const std::string &f : folders)
        add_place(f, place_folder);
    std::string alsa_conf = env_or("ALSA_CONFIG_PATH", "/usr/share/alsa/alsa.conf");
    char *save = nullptr;
    for (char *p = strtok_r(&alsa_conf[0], ":", &save); p; p = strtok_r(nullptr, ":", &save))
        add_place(p, place_file);
    for (const char *folder : {"/var/lib/alsa/conf.d", "/usr/etc/alsa/conf.d", "/etc/alsa/conf.d",
                               "/usr/share/alsa/alsa.conf.d", "/dev/snd"})
        add_place(folder, place_folder);
    for (const char *file : {"/etc/asound.conf", "/usr/etc/asound.conf", "/usr/share/alsa/pulse-alsa.conf",
                             "/dev/input/by-path/platform-pcspkr-event-spkr"})
        add_place(file, place_file);
    if (!home_dir().empty())
        add_place(home_dir() + "/.asoundrc", place_file);
    add_place(config_home() + "/alsa/asoundrc", place_file);
}

// The folder that watches a place, and what it must see there.
static std::string watcher_of(const place &p, uint32_t *mask)
{
    if (p.kind == place_folder && is_folder(p.path)) {
        *mask = entries_mask | writes_mask;
        return p.path;
    }
    std::string folder = parent_of(p.path);
    *mask = entries_mask | (p.kind == place_file ? writes_mask : 0);
    while (folder != "/" && !is_folder(folder)) {
        folder = parent_of(folder);
        *mask = entries_mask;
    }
    return folder;
}

// Watches every place through its folder, moving watches down to folders
// that appeared. A folder watched before keeps its watch.
static void arm()
{
    unwatched = false;
    std::vector<std::pair<std::string, uint32_t>> wanted;
    for (const place &p : places) {
        uint32_t mask = 0;
        const std::string folder = watcher_of(p, &mask);
        bool merged = false;
        for (auto &w : wanted)
            if (w.first == folder) {
                w.second |= mask;
                merged = true;
            }
        if (!merged)
            wanted.push_back({folder, mask});
    }
    for (const auto &w : wanted) {
        // Masks add up: two paths may lead to one folder (/var/run is /run).
        const int wd = inotify_add_watch(inotify_fd, w.first.c_str(), w.second | IN_MASK_ADD);
        if (wd < 0) {
            unwatched = true;  // out of watches, no access, or gone since
            continue;
        }
        bool known = false;
        for (const watch &k : watches)
            known = known || (k.wd == wd && k.path == w.first);
        if (!known)
            watches.push_back({wd, w.first});
    }
}

void device_watch_start()
{
    if (inotify_fd >= 0)
        return;
    ++generation;
    watches.clear();
    find_places();
    inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd >= 0)
        arm();
}

void device_watch_stop()
{
    if (inotify_fd >= 0)
        close(inotify_fd);
    inotify_fd = -1;
    watches.clear();
}

// Whether an event at name in the folder watched by wd touches a place.
static bool touches_place(int wd, const char *name, uint32_t mask)
{
    if (wd < 0 || (mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)))
        return true;  // the queue overflowed, or a watched folder went
    for (const watch &w : watches) {
        if (w.wd != wd)
            continue;
        const std::string path = tidy(w.path + "/" + name);
        for (const place &p : places)
            if ((p.kind == place_folder && p.path == w.path) || p.path == path ||
                p.path.compare(0, path.size() + 1, path + "/") == 0)
                return true;
    }
    return false;
}

bool device_watch_changed()
{
    if (inotify_fd < 0)
        return false;
    bool changed = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = read(inotify_fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(buffer + at);
            if (touches_place(e->wd, e->len ? e->name : "", e->mask))
                changed = true;
            if (e->mask & IN_IGNORED)
                for (size_t i = watches.size(); i-- > 0;)
                    if (watches[i].wd == e->wd)
                        watches.erase(watches.begin() + long(i));
            at += ssize_t(sizeof(inotify_event) + e->len);
        }
    }
    if (changed) {
        ++generation;
        arm();
    }
    return changed;
}

bool device_watch_blind()
{
    if (inotify_fd >= 0 && unwatched)
        arm();  // watches freed since, or a folder that went between a look and its watch
    return inotify_fd < 0 || unwatched || named_unseen;
}

static bool has_playback_node(const char *folder)
{
    DIR *d = opendir(folder);
    if (!d)
        return false;
    bool found = false;
    while (const dirent *e = readdir(d)) {
        const size_t len = strlen(e->d_name);
        if (strncmp(e->d_name, "pcmC", 4) == 0 && len > 4 && e->d_name[len - 1] == 'p')
            found = true;
    }
    closedir(d);
    return found;
}

bool device_watch_something_there()
{
    for (const place &p : places)
        if (p.kind == place_socket && is_socket(p.path))
            return true;
    return has_playback_node("/dev/snd");
}

unsigned device_watch_generation()
{
    return generation;
}

bool pulse_server_may_answer()
{
    std::vector<std::string> sockets;
    if (!pulse_sockets(&sockets, nullptr, nullptr))
        return true;
    for (const std::string &s : sockets)
        if (is_socket(s))
            return true;
    return false;
}

bool pipewire_server_may_answer()
{
    std::vector<std::string> sockets;
    if (!pipewire_sockets(&sockets))
        return true;
    for (const std::string &s : sockets)
        if (is_socket(s))
            return true;
    return false;
}
