// Start-up of calvixd with many remembered devices: calvixd_sim (in private
// namespaces, root only) is started with a configuration file of n and of
// 4n "usbdevice=" lines, with and without the "identify=" lines the daemon
// writes beside them, and the time until "Daemon started." is taken for
// each. Loading that grows linearly takes about 4 times as long for 4 times
// the lines; the goal is at most 6 times (a quadratic load takes 16).
//   build/bench/bench_startup          n = 25000
//   build/bench/bench_startup 20000    another n
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/ravelsimdaemon.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr double GOAL_RATIO = 6.0;

std::string Config(int devices, bool identities)
{
    std::string text = "[Local USB devices section]\n";
    char line[256];
    for (int i = 0; i < devices; ++i) {
        snprintf(line, sizeof line, "usbdevice=[shared]:0:0:%.4x:%.4x::SN%08d:Stick %d::08:06:50:0:0:0100;\n",
                 0x1000 + i % 16, 0x2000 + i / 16 % 4096, i, i);
        text += line;
    }
    if (identities) {
        // The ids the daemon would have given them, in the file's order;
        // the digests need not match the devices for the load's cost.
        text += "[Identify USB devices section]\n";
        for (int i = 0; i < devices; ++i) {
            snprintf(line, sizeof line, "identify=%.8x:%.8x%.8x%.8x%.8x;\n", i + 1, i, 0x5a5a5a5a, i * 7, 0x11);
            text += line;
        }
    }
    return text;
}

// Seconds until the daemon has started, or a negative number.
double StartUp(int devices, bool identities)
{
    ravelsim::SimDaemon run;
    std::string error;
    auto start = Clock::now();
    if (!run.Start(CALVIXD_SIM_BIN, Config(devices, identities), &error)) {
        fprintf(stderr, "%d devices: %s\n", devices, error.c_str());
        return -1;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.Stop();
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    if (geteuid() != 0) {
        fprintf(stderr, "bench_startup needs root for its namespaces\n");
        return 1;
    }
    int n = argc > 1 ? atoi(argv[1]) : 25000;
    if (n <= 0)
        n = 25000;
    printf("| lines | identify= lines | n = %d: s | 4n = %d: s | 4n / n | goal |\n", n, 4 * n);
    printf("|---|---|---:|---:|---:|---:|\n");
    bool met = true;
    for (bool identities : {false, true}) {
        // An empty start is subtracted from both: it is the namespaces' and
        // the process's own cost.
        double empty = StartUp(0, false);
        double small = StartUp(n, identities);
        double large = StartUp(4 * n, identities);
        if (empty < 0 || small < 0 || large < 0)
            return 1;
        double ratio = (large - empty) / std::max(small - empty, 1e-3);
        met = met && ratio <= GOAL_RATIO;
        printf("| usbdevice= | %s | %.3f | %.3f | %.1f | %.0f |\n", identities ? "yes" : "no", small, large, ratio,
               GOAL_RATIO);
    }
    printf("empty start subtracted; goal %s\n", met ? "met" : "NOT met");
    return met ? 0 : 2;
}
