// SPDX-License-Identifier: MIT
// What the process itself is short of, read from its own environment and
// limits: each set here, in this process, and put back after.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "services.h"

namespace {

const char *const session_variables[] = {"XDG_RUNTIME_DIR", "PULSE_SERVER", "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_REMOTE"};

struct limits_case {
    const char *name;
    const char *session_variable;  // set to a value, the others unset (none: all unset)
    rlim_t descriptors;            // the soft limit of open descriptors (0: as it is)
    rlim_t address_space_mib;      // the soft limit of the address space (0: as it is)
    std::vector<std::string> said, not_said;
};

void PrintTo(const limits_case &c, std::ostream *os)
{
    *os << c.name;
}

const std::string no_session = "no sound session is reachable (XDG_RUNTIME_DIR is not set): run kelvoran as the "
                               "desktop's own user, from within its session";
const std::string few_files = "(ulimit -n): raise the limit";
const std::string little_space = "the process's address space is limited to 200 MiB (ulimit -v): raise the limit";

const limits_case limits_cases[] = {
    {"InASession", "XDG_RUNTIME_DIR", 0, 0, {}, {no_session, few_files, little_space}},
    {"ServerNamed", "PULSE_SERVER", 0, 0, {}, {no_session}},
    {"PipeWireNamed", "PIPEWIRE_REMOTE", 0, 0, {}, {no_session}},
    {"NoSession", nullptr, 0, 0, {no_session}, {few_files, little_space}},
    {"FewDescriptors", "XDG_RUNTIME_DIR", 12, 0, {"the process may open only 12 descriptors", few_files},
     {no_session, little_space}},
    {"EnoughDescriptors", "XDG_RUNTIME_DIR", 256, 0, {}, {few_files}},
    {"LittleAddressSpace", "XDG_RUNTIME_DIR", 0, 200, {little_space}, {no_session, few_files}},
    {"AllThree", nullptr, 12, 200, {no_session + "; the process may open only 12", little_space}, {}},
};

// The session's variables unset, as they were before.
using kept_variables = std::vector<std::pair<const char *, std::string>>;

kept_variables clear_session()
{
    kept_variables kept;
    for (const char *v : session_variables) {
        if (const char *old = getenv(v))
            kept.emplace_back(v, old);
        unsetenv(v);
    }
    return kept;
}

void restore_session(const kept_variables &kept)
{
    for (const char *v : session_variables)
        unsetenv(v);
    for (const auto &[v, old] : kept)
        setenv(v, old.c_str(), 1);
}

// The address space this process has mapped, in MiB (AddressSanitizer's
// shadow makes it terabytes: no lower limit can be tried there).
rlim_t mapped_mib()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    rlim_t kib = 0;
    while (status >> key) {
        if (key == "VmSize:" && status >> kib)
            return kib >> 10;
        status.ignore(1 << 10, '\n');
    }
    return 0;
}

class ProcessLimits : public ::testing::TestWithParam<limits_case> {};

TEST_P(ProcessLimits, SaysWhatIsShort)
{
    const limits_case &c = GetParam();
    if (c.address_space_mib && mapped_mib() + 64 > c.address_space_mib)
        GTEST_SKIP() << "this process maps " << mapped_mib() << " MiB already";
    const kept_variables kept = clear_session();
    if (c.session_variable)
        setenv(c.session_variable, "/run/user/1000", 1);
    rlimit files = {}, space = {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_EQ(getrlimit(RLIMIT_AS, &space), 0);
    if (c.descriptors) {
        rlimit l = files;
        l.rlim_cur = c.descriptors;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &l), 0);
    }
    if (c.address_space_mib) {
        rlimit l = space;
        l.rlim_cur = c.address_space_mib << 20;
        ASSERT_EQ(setrlimit(RLIMIT_AS, &l), 0);
    }
    char text[512];
    hindrance_text(text, sizeof text);
    setrlimit(RLIMIT_NOFILE, &files);
    setrlimit(RLIMIT_AS, &space);
    restore_session(kept);

    const std::string said = text;
    for (const std::string &s : c.said)
        EXPECT_NE(said.find(s), std::string::npos) << "not said: " << s << "\nsaid: " << said;
    for (const std::string &s : c.not_said)
        EXPECT_EQ(said.find(s), std::string::npos) << "said: " << said;
    if (c.said.empty()) {
        EXPECT_EQ(said, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Hindrances, ProcessLimits, ::testing::ValuesIn(limits_cases),
                         [](const ::testing::TestParamInfo<limits_case> &i) { return std::string(i.param.name); });

// Cut to the room given, never past it.
TEST(ProcessLimits, CutToItsRoom)
{
    const kept_variables kept = clear_session();
    char text[16 + 1];
    text[16] = 'x';
    hindrance_text(text, 16);
    restore_session(kept);
    EXPECT_EQ(std::string(text), no_session.substr(0, 15));
    EXPECT_EQ(text[16], 'x');
}

}  // namespace
