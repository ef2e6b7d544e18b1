// What the benchmarks of calvixd with many remembered devices share: the
// configuration lines, the command line, and the growth from n to 4n.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace manydevices {

// Work that grows linearly takes about 4 times as long for 4 times the
// devices; quadratic work takes 16.
constexpr double GOAL_RATIO = 6.0;

// A configuration file's "[Local USB devices section]" with `devices`
// remembered devices, each with a serial of its own.
inline std::string LocalDevicesSection(int devices)
{
    std::string text = "[Local USB devices section]\n";
    char line[256];
    for (int i = 0; i < devices; ++i) {
        snprintf(line, sizeof line, "usbdevice=[shared]:0:0:%.4x:%.4x::SN%08d:Stick %d::08:06:50:0:0:0100;\n",
                 0x1000 + i % 16, 0x2000 + i / 16 % 4096, i, i);
        text += line;
    }
    return text;
}

// n from the first argument (25000 when it is missing or not a positive
// number); 0, with the reason written, when not run as root, which the
// namespaces need.
inline int DeviceCount(const char* program, int argc, char** argv)
{
    if (geteuid() != 0) {
        fprintf(stderr, "%s needs root for its namespaces\n", program);
        return 0;
    }
    int n = argc > 1 ? atoi(argv[1]) : 25000;
    return n > 0 ? n : 25000;
}

// 4n's cost over n's, an empty run's subtracted from both.
inline double GrowthRatio(double empty, double small, double large)
{
    return (large - empty) / std::max(small - empty, 1e-3);
}

} // namespace manydevices
