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

#include "bench/manydevices.h"
#include "tests/support/ravelsimdaemon.h"

using Clock = std::chrono::steady_clock;

namespace {

std::string Config(int devices, bool identities)
{
    std::string text = manydevices::LocalDevicesSection(devices);
    if (identities) {
        char line[256];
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
    int n = manydevices::DeviceCount("bench_startup", argc, argv);
    if (n == 0)
        return 1;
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
        double ratio = manydevices::GrowthRatio(empty, small, large);
        met = met && ratio <= manydevices::GOAL_RATIO;
        printf("| usbdevice= | %s | %.3f | %.3f | %.1f | %.0f |\n", identities ? "yes" : "no", small, large, ratio,
               manydevices::GOAL_RATIO);
    }
    printf("empty start subtracted; goal %s\n", met ? "met" : "NOT met");
    return met ? 0 : 2;
}
