// `calvix -list-devices` with many remembered devices: calvixd_sim (in
// private namespaces, root only) is started with n and with 4n remembered
// devices, and the CPU time of `calvix -list-devices` (its own, user and
// system) is taken for each. A tool whose work grows linearly takes about
// 4 times as long for 4 times the devices; the goal is at most 6 times (a
// quadratic one takes 16).
//   build/bench/bench_listdevices          n = 25000
//   build/bench/bench_listdevices 10000    another n
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/manydevices.h"
#include "tests/support/ravelsimdaemon.h"

namespace {

// CPU seconds of one `calvix -list-devices` in the daemon's namespace, its
// output thrown away; negative when it failed.
double ListDevices(const ravelsim::SimDaemon& run)
{
    double seconds = -1;
    run.InNetwork([&] {
        pid_t child = fork();
        if (child == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            execl(CALVIX_BIN, CALVIX_BIN, "-list-devices", static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        struct rusage usage = {};
        if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            return;
        seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    });
    return seconds;
}

// The least CPU time of three runs with `devices` remembered devices.
double Measure(int devices)
{
    ravelsim::SimDaemon run;
    std::string error;
    if (!run.Start(CALVIXD_SIM_BIN, manydevices::LocalDevicesSection(devices), &error)) {
        fprintf(stderr, "%d devices: %s\n", devices, error.c_str());
        return -1;
    }
    double best = -1;
    for (int i = 0; i < 3; ++i) {
        double seconds = ListDevices(run);
        if (seconds < 0) {
            fprintf(stderr, "%d devices: calvix -list-devices failed\n", devices);
            return -1;
        }
        best = best < 0 ? seconds : std::min(best, seconds);
    }
    run.Stop();
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    int n = manydevices::DeviceCount("bench_listdevices", argc, argv);
    if (n == 0)
        return 1;
    double empty = Measure(0);
    double small = Measure(n);
    double large = Measure(4 * n);
    if (empty < 0 || small < 0 || large < 0)
        return 1;
    double ratio = manydevices::GrowthRatio(empty, small, large);
    bool met = ratio <= manydevices::GOAL_RATIO;
    printf("| calvix -list-devices | n = %d: CPU s | 4n = %d: CPU s | 4n / n | goal |\n", n, 4 * n);
    printf("|---|---:|---:|---:|---:|\n");
    printf("| remembered devices | %.3f | %.3f | %.1f | %.0f |\n", small, large, ratio, manydevices::GOAL_RATIO);
    printf("an empty list's %.3f s subtracted; goal %s\n", empty, met ? "met" : "NOT met");
    return met ? 0 : 2;
}
