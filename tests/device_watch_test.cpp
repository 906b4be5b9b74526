// SPDX-License-Identifier: MIT
// The watch on a folder of the test's own: a server's socket in folders that
// do not exist yet, a configuration file, a folder removed and made again.
// Only changes that must be seen are checked: the machine's own places
// (/dev/snd, ALSA's folders) may change at any time and be seen too.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "device_places.h"

namespace {

class DeviceWatch : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        char name[] = "/tmp/device_watch_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        ASSERT_EQ(mkdir((dir + "/home").c_str(), 0700), 0);
        setenv("HOME", (dir + "/home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir + "/home/.config").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
        setenv("PIPEWIRE_REMOTE", (dir + "/pw/pipewire-0").c_str(), 1);
        unsetenv("PULSE_CLIENTCONFIG");
        unsetenv("PULSE_RUNTIME_PATH");
        unsetenv("PIPEWIRE_RUNTIME_DIR");
    }

    void TearDown() override
    {
        device_watch_stop();
        EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
    }

    // A listening socket at path, as a server makes it.
    int serve(const std::string &path)
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << path;
        EXPECT_EQ(listen(fd, 1), 0);
        return fd;
    }

    bool made(const std::string &path)
    {
        return mkdir((dir + path).c_str(), 0700) == 0;
    }
};

// A socket two folders below any that exists: each folder and the socket
// are seen as they come, so the watch moved down each time.
TEST_F(DeviceWatch, SocketInFoldersMadeLater)
{
    setenv("PULSE_SERVER", ("unix:" + dir + "/a/b/native").c_str(), 1);
    device_watch_start();
    EXPECT_FALSE(device_watch_blind());
    EXPECT_FALSE(pulse_server_may_answer());
    const unsigned generation = device_watch_generation();
    ASSERT_TRUE(made("/a"));
    EXPECT_TRUE(device_watch_changed());
    ASSERT_TRUE(made("/a/b"));
    EXPECT_TRUE(device_watch_changed());
    const int fd = serve(dir + "/a/b/native");
    EXPECT_TRUE(device_watch_changed());
    EXPECT_TRUE(pulse_server_may_answer());
    EXPECT_TRUE(device_watch_something_there());
    EXPECT_NE(device_watch_generation(), generation);
    close(fd);
    unlink((dir + "/a/b/native").c_str());
    EXPECT_TRUE(device_watch_changed());
    EXPECT_FALSE(pulse_server_may_answer());

    // The folder removed and made again: watched through its parent meanwhile.
    ASSERT_EQ(system(("rm -rf " + dir + "/a").c_str()), 0);
    EXPECT_TRUE(device_watch_changed());
    ASSERT_TRUE(made("/a"));
    ASSERT_TRUE(made("/a/b"));
    device_watch_changed();
    const int again = serve(dir + "/a/b/native");
    EXPECT_TRUE(device_watch_changed());
    close(again);
}

// PipeWire's socket, at the path PIPEWIRE_REMOTE names, and the user's ALSA file.
TEST_F(DeviceWatch, PipeWireSocketAndAsoundrc)
{
    setenv("PULSE_SERVER", ("unix:" + dir + "/none").c_str(), 1);
    ASSERT_TRUE(made("/pw"));
    device_watch_start();
    const int fd = serve(dir + "/pw/pipewire-0");
    EXPECT_TRUE(device_watch_changed());
    EXPECT_TRUE(device_watch_something_there());
    close(fd);
    FILE *f = fopen((dir + "/home/.asoundrc").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("pcm.!default { type null }\n", f);
    fclose(f);
    EXPECT_TRUE(device_watch_changed());
}

// The servers libpulse would try: the runtime folder's socket by default,
// client.conf's default-server where set (a drop-in's over the file's; the
// user's file without PULSE_CLIENTCONFIG); a network server cannot be seen.
TEST_F(DeviceWatch, WherePulseConnects)
{
    struct where {
        const char *pulse_server;    // nullptr: unset
        const char *conf_server;     // client.conf's default-server, or nullptr
        const char *drop_in_server;  // in client.conf.d/50-test.conf, or nullptr
        bool user_conf;              // the user's client.conf, not PULSE_CLIENTCONFIG's
        const char *socket;          // made under the folder, or nullptr
        bool may_answer, blind;
    };
    const where cases[] = {
        {nullptr, nullptr, nullptr, false, nullptr, false, false},
        {nullptr, nullptr, nullptr, false, "/run/pulse/native", true, false},
        {"tcp:localhost:4713", nullptr, nullptr, false, nullptr, true, true},
        {"localhost", nullptr, nullptr, false, nullptr, true, true},
        {nullptr, "tcp:sound.example", nullptr, false, nullptr, true, true},
        {nullptr, "tcp:sound.example", nullptr, true, nullptr, true, true},
        {nullptr, "unix:@DIR@/conf-socket", nullptr, false, nullptr, false, false},
        {nullptr, "unix:@DIR@/conf-socket", nullptr, false, "/conf-socket", true, false},
        {nullptr, "tcp:sound.example", "unix:@DIR@/conf-socket", false, nullptr, false, false},
        {"@DIR@/x {abc}unix:@DIR@/conf-socket", nullptr, nullptr, false, "/conf-socket", true, false},
        {"unix:@DIR@/x tcp:host", nullptr, nullptr, false, nullptr, true, true},
    };
    auto fill = [this](const char *text) {
        std::string s = text;
        for (size_t at; (at = s.find("@DIR@")) != std::string::npos;)
            s.replace(at, 5, dir);
        return s;
    };
    ASSERT_TRUE(made("/run"));
    ASSERT_TRUE(made("/run/pulse"));
    ASSERT_TRUE(made("/home/.config"));
    ASSERT_TRUE(made("/home/.config/pulse"));
    int n = 0;
    for (const where &c : cases) {
        SCOPED_TRACE(n++);
        if (c.pulse_server)
            setenv("PULSE_SERVER", fill(c.pulse_server).c_str(), 1);
        else
            unsetenv("PULSE_SERVER");
        const std::string conf = c.user_conf ? dir + "/home/.config/pulse/client.conf" : dir + "/client.conf";
        FILE *f = fopen(conf.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("autospawn = no\n; default-server = tcp:commented.out\n", f);
        if (c.conf_server)
            fprintf(f, "default-server = %s\n", fill(c.conf_server).c_str());
        fclose(f);
        ASSERT_EQ(system(("rm -rf " + conf + ".d").c_str()), 0);
        if (c.drop_in_server) {
            ASSERT_EQ(mkdir((conf + ".d").c_str(), 0700), 0);
            f = fopen((conf + ".d/50-test.conf").c_str(), "w");
            ASSERT_NE(f, nullptr);
            fprintf(f, "default-server = %s\n", fill(c.drop_in_server).c_str());
            fclose(f);
        }
        if (c.user_conf)
            unsetenv("PULSE_CLIENTCONFIG");
        else
            setenv("PULSE_CLIENTCONFIG", conf.c_str(), 1);
        const int fd = c.socket ? serve(dir + c.socket) : -1;
        device_watch_start();
        EXPECT_EQ(pulse_server_may_answer(), c.may_answer);
        EXPECT_EQ(device_watch_blind(), c.blind);
        device_watch_stop();
        if (fd >= 0) {
            close(fd);
            unlink((dir + c.socket).c_str());
        }
        unlink(conf.c_str());
    }
}

}  // namespace
