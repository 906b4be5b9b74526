// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

// Runs the real entry routine (linked with a stand-in that writes each tone
// to stdout as a line) and returns everything it wrote.
static std::string run_program(const std::string &arguments)
{
    const std::string command = std::string(KELVORAN_RECORDED) + " " + arguments;
    FILE *pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string out;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, got);
    EXPECT_EQ(pclose(pipe), 0);
    return out;
}

static std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Into a pipe, so stdio buffers fully: the banner must still come first.
TEST(Banner, IsWholeBeforeTheFirstTone)
{
    const std::vector<std::string> lines = lines_of(run_program(""));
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

TEST(Banner, ArgumentsChangeNothing)
{
    const std::string plain = run_program("");
    for (const char *arguments : {"--help", "-v x y z", "'' ''", "$(printf 'a%.0s' $(seq 500))"})
        EXPECT_EQ(run_program(arguments), plain) << arguments;
}
