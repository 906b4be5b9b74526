// SPDX-License-Identifier: MIT
// Tells whether processes were starved of the CPU while a recording was
// made: a gap in the sound is then the machine's, not a fault.
//
//   sched_watch PERIOD_MS WINDOW_MS PID...
//
// Reads every thread's run-queue wait (/proc/PID/task/TID/schedstat, second
// field: time it wanted the CPU and did not get it; sleeping of its own
// accord counts nothing) every PERIOD_MS until SIGTERM or SIGINT, then
// prints one line per starvation and a last line with the worst:
//   starved COMM/THREAD FROM_MS TO_MS WAIT_MS
//   stolen cpuN FROM_MS TO_MS STOLEN_MS
//   longest COMM/THREAD WAIT_MS AT_MS      ("longest none 0 0" if none)
// times in ms since the watch started. WAIT_MS is the most the thread waited
// to run within any WINDOW_MS (a player's lead, say; a little longer where
// the watch itself ran late); a starvation is a stretch in which that came
// to 2 ms or more. THREAD is the thread's name, with #TID after it for a
// thread other than the first that has the process's name (libpipewire 0.3's
// data thread has the program's). A virtual machine's host may also take a
// CPU from it for a while, which no thread's wait shows (a thread woken then
// runs late, or a running one stops): the kernel counts that time as the
// CPU's steal, which /proc/stat gives in steps of 10 ms, so a stolen line
// says that the steal of cpuN passed such a step between two samples.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace {

struct thread_watch {
    int pid = 0, tid = 0;
    int fd = -1;
    std::string dir;  // /proc/PID/task/TID
    std::deque<std::pair<long long, long long>> samples;  // (when, run-queue wait so far) over the last window
    long long span_from_ns = -1, span_to_ns = 0;  // the stretch of starvation going on, if any
    long long span_wait_ns = 0, span_worst_at_ns = 0;  // its most waited in a window, and where that window began
};

volatile sig_atomic_t stop_asked = 0;  // set by the signal handler, read by the sampling loop
void ask_stop(int) { stop_asked = 1; }

long long now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

std::string read_small(const std::string &path)
{
    char text[256] = "";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    std::string s(text, n > 0 ? size_t(n) : 0);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// Adds the threads of PID not yet watched.
void find_threads(int pid, std::vector<thread_watch> &threads)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (const dirent *e = readdir(d)) {
        const int tid = atoi(e->d_name);
        if (tid <= 0)
            continue;
        bool known = false;
        for (const thread_watch &t : threads)
            known = known || (t.tid == tid && t.fd >= 0);
        if (known)
            continue;
        thread_watch t;
        t.pid = pid;
        t.tid = tid;
        t.dir = dir + "/" + e->d_name;
        t.fd = open((t.dir + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC);
        if (t.fd >= 0)
            threads.push_back(t);
    }
    closedir(d);
}

struct worst {
    std::string name = "none";
    long long wait_ns = 0, at_ns = 0;
};

// COMM/THREAD, read when needed: a process that was a shell when first seen
// has since become the program.
std::string name_of(const thread_watch &t)
{
    const std::string comm = read_small("/proc/" + std::to_string(t.pid) + "/comm");
    const std::string thread = read_small(t.dir + "/comm");
    const bool other = t.tid != t.pid && thread == comm;
    return (comm.empty() ? "?" : comm) + "/" + thread + (other ? "#" + std::to_string(t.tid) : "");
}

// Each CPU's steal so far, in /proc/stat's ticks; empty where it has none.
std::vector<long long> steal_ticks(int stat_fd)
{
    static char text[65536];
    std::vector<long long> steal;
    const ssize_t n = pread(stat_fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return steal;
    text[n] = '\0';
    // The per-CPU lines, "cpuN", the eighth figure (the first line, "cpu ", sums them).
    for (const char *line = text; *line; ++line) {
        long long user, nice, system, idle, iowait, irq, softirq, stolen;
        int cpu;
        if (sscanf(line, "cpu%d %lld %lld %lld %lld %lld %lld %lld %lld", &cpu, &user, &nice, &system, &idle, &iowait,
                   &irq, &softirq, &stolen) == 9 &&
            cpu >= 0) {
            if (steal.size() <= size_t(cpu))
                steal.resize(size_t(cpu) + 1, 0);
            steal[size_t(cpu)] = stolen;
        }
        line = strchrnul(line, '\n');
        if (!*line)
            break;
    }
    return steal;
}

void report_steal(const std::vector<long long> &before, const std::vector<long long> &now, long long from_ns,
                  long long to_ns, long long start_ns)
{
    static const double tick_ms = 1000.0 / double(sysconf(_SC_CLK_TCK));
    for (size_t cpu = 0; cpu < before.size() && cpu < now.size(); ++cpu)
        if (now[cpu] > before[cpu])
            printf("stolen cpu%zu %.1f %.1f %.1f\n", cpu, (from_ns - start_ns) / 1e6, (to_ns - start_ns) / 1e6,
                   double(now[cpu] - before[cpu]) * tick_ms);
}

const long long span_least_ns = 2000000;

void end_span(thread_watch &t, long long start_ns, worst &longest)
{
    if (t.span_from_ns >= 0) {
        const std::string name = name_of(t);
        printf("starved %s %.1f %.1f %.1f\n", name.c_str(), (t.span_from_ns - start_ns) / 1e6,
               (t.span_to_ns - start_ns) / 1e6, t.span_wait_ns / 1e6);
        if (t.span_wait_ns > longest.wait_ns)
            longest = {name, t.span_wait_ns, t.span_worst_at_ns - start_ns};
    }
    t.span_from_ns = -1;
    t.span_wait_ns = 0;
}

void sample(thread_watch &t, long long window_ns, long long start_ns, worst &longest)
{
    char text[128];
    const ssize_t n = pread(t.fd, text, sizeof text - 1, 0);
    const long long at = now_ns();
    if (n <= 0) {  // the thread ended
        end_span(t, start_ns, longest);
        close(t.fd);
        t.fd = -1;
        return;
    }
    text[n] = '\0';
    long long run_ns = 0, wait_ns = 0;
    if (sscanf(text, "%lld %lld", &run_ns, &wait_ns) != 2)
        return;
    // The oldest sample kept is the last one at least a window old: the base
    // of the window that ends now (longer when the watch itself was late).
    t.samples.emplace_back(at, wait_ns);
    while (t.samples.size() > 2 && t.samples[1].first <= at - window_ns)
        t.samples.pop_front();
    const long long waited = wait_ns - t.samples.front().second;
    if (waited >= span_least_ns) {
        if (t.span_from_ns < 0)
            t.span_from_ns = t.samples.front().first;
        t.span_to_ns = at;
        if (waited > t.span_wait_ns) {
            t.span_wait_ns = waited;
            t.span_worst_at_ns = t.samples.front().first;
        }
    } else {
        end_span(t, start_ns, longest);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || atof(argv[1]) <= 0 || atof(argv[2]) < atof(argv[1])) {
        fprintf(stderr, "usage: sched_watch PERIOD_MS WINDOW_MS PID...\n");
        return 2;
    }
    const long long period_ns = (long long)(atof(argv[1]) * 1e6);
    const long long window_ns = (long long)(atof(argv[2]) * 1e6);
    std::vector<int> pids;
    for (int i = 3; i < argc; ++i)
        if (atoi(argv[i]) > 0)
            pids.push_back(atoi(argv[i]));
    signal(SIGTERM, ask_stop);
    signal(SIGINT, ask_stop);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    std::vector<thread_watch> threads;
    worst longest;
    const int stat_fd = open("/proc/stat", O_RDONLY | O_CLOEXEC);
    std::vector<long long> steal = steal_ticks(stat_fd);
    const long long start_ns = now_ns();
    long long steal_at_ns = start_ns;
    long long next_ns = start_ns, next_scan_ns = start_ns;
    while (!stop_asked) {
        // Threads come and go (a library's data thread starts with its stream).
        if (now_ns() >= next_scan_ns) {
            for (int pid : pids)
                find_threads(pid, threads);
            next_scan_ns = now_ns() + 100000000LL;
        }
        for (thread_watch &t : threads)
            if (t.fd >= 0)
                sample(t, window_ns, start_ns, longest);
        const std::vector<long long> steal_now = steal_ticks(stat_fd);
        const long long steal_now_ns = now_ns();
        report_steal(steal, steal_now, steal_at_ns, steal_now_ns, start_ns);
        steal = steal_now;
        steal_at_ns = steal_now_ns;
        next_ns += period_ns;
        const long long left = next_ns - now_ns();
        if (left > 0) {
            const timespec pause = {time_t(left / 1000000000LL), long(left % 1000000000LL)};
            nanosleep(&pause, nullptr);
        } else {
            next_ns = now_ns();  // late: the next sample a whole period from now
        }
    }
    for (thread_watch &t : threads)
        if (t.fd >= 0)
            end_span(t, start_ns, longest);
    printf("longest %s %.1f %.1f\n", longest.name.c_str(), longest.wait_ns / 1e6, longest.at_ns / 1e6);
    return 0;
}
