// SPDX-License-Identifier: MIT
// The least a program that wakes at a given rate can cost: it sleeps to
// absolute CLOCK_MONOTONIC deadlines RATE_HZ times a second and does nothing
// else, for ever. The benchmark runs it at kelvoran's own wake-up rate, so
// that kelvoran's CPU can be read against what its wake-ups alone would take.
//
//   floor RATE_HZ
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

int main(int argc, char** argv) {
    double rate_hz = argc == 2 ? std::strtod(argv[1], nullptr) : 0;
    if (!(rate_hz > 0 && rate_hz <= 100000)) {
        std::fprintf(stderr, "usage: floor RATE_HZ (above 0, at most 100000)\n");
        return 2;
    }
    const long long period_ns = static_cast<long long>(1e9 / rate_hz);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        long long ns = next.tv_nsec + period_ns;
        next.tv_sec += ns / 1000000000;
        next.tv_nsec = ns % 1000000000;
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
    }
}
