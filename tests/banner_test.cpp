// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "text_lines.h"

// Runs the real entry routine (linked with a stand-in that writes each tone
// to stdout as a line) with these arguments, straight, without a shell, and
// returns everything it wrote.
static std::string run_program(const std::vector<std::string> &arguments)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(KELVORAN_RECORDED));
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) {
        ADD_FAILURE() << "pipe failed";
        return "";
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t got;
    while ((got = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, size_t(got));
    close(out[0]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    return text;
}

// Into a pipe, so stdio buffers fully: the banner must still come first.
TEST(Banner, IsWholeBeforeTheFirstTone)
{
    const std::vector<std::string> lines = lines_of(run_program({}));
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0] + "\n", "Audible Multitasking Indicator: KELVORAN \n");
    EXPECT_FALSE(lines[1].empty());
    EXPECT_EQ(lines[1].find("beep"), std::string::npos);
    EXPECT_EQ(lines[2].substr(0, 2), "  ");
    EXPECT_NE(lines[2][2], ' ');
    EXPECT_EQ(lines[2].back(), ' ');
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "beep 100 50");
    // Nothing but tones and rests after the banner.
    for (size_t i = 4; i < lines.size(); ++i)
        EXPECT_TRUE(lines[i].rfind("beep ", 0) == 0 || lines[i] == "sleep 20") << lines[i];
    EXPECT_EQ(lines.size(), 4u + 144u);
}

// A line longer than a terminal wraps mid-word. Plain printable ASCII, so
// that every byte is one column.
TEST(Banner, EveryLineFitsEightyColumns)
{
    const std::vector<std::string> lines = lines_of(run_program({}));
    ASSERT_GE(lines.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_LE(lines[i].size(), 80u) << lines[i];
        for (const char c : lines[i])
            EXPECT_TRUE(c >= ' ' && c <= '~') << "byte " << int(static_cast<unsigned char>(c)) << " in " << lines[i];
    }
}

TEST(Banner, ArgumentsChangeNothing)
{
    const std::string plain = run_program({});
    const std::vector<std::vector<std::string>> cases = {
        {"--help"}, {"-v", "x", "y", "z"}, {"", ""}, {"two words"}, {std::string(500, 'a')}};
    for (const std::vector<std::string> &arguments : cases)
        EXPECT_EQ(run_program(arguments), plain) << arguments.size() << " arguments, first " << arguments[0];
}
