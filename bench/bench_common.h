// Shared by the benchmarks: photo-like test images and simple statistics.
#pragma once

#include "harness.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using harness::u8;

// Decoders run with malloc taking huge pages where the system gives them (the
// viewer starts its decoding processes so): a benchmark that decodes in its
// own process starts itself again the same way first.
inline void decode_as_the_decoding_processes_do(char **argv) {
    const char *tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables && std::strstr(tunables, "glibc.malloc.hugetlb")) return;
    setenv("GLIBC_TUNABLES", "glibc.malloc.hugetlb=1", 1);
    execv("/proc/self/exe", argv);
}

// Smooth gradients with fine noise, tinted by `tint`: decodes like a photograph,
// and its centre shows a colour that tells the images apart.
inline std::vector<u8> photo_like(int width, int height, harness::Rgb tint) {
    std::vector<u8> pixels(static_cast<size_t>(width) * height * 3);
    unsigned seed = 12345u + tint.r * 7u + tint.g * 13u + tint.b;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            seed = seed * 1664525u + 1013904223u;
            int noise = static_cast<int>((seed >> 24) % 9) - 4;
            double u = double(x) / width, v = double(y) / height;
            double shade = 0.75 + 0.25 * std::sin(u * 6.28 * 3) * std::cos(v * 6.28 * 2);
            u8 *p = &pixels[(static_cast<size_t>(y) * width + x) * 3];
            p[0] = static_cast<u8>(std::clamp(tint.r * shade + noise, 0.0, 255.0));
            p[1] = static_cast<u8>(std::clamp(tint.g * shade + noise, 0.0, 255.0));
            p[2] = static_cast<u8>(std::clamp(tint.b * shade + noise, 0.0, 255.0));
        }
    return pixels;
}

struct Stats {
    double median = 0, min = 0, max = 0;
};

inline Stats stats_of(std::vector<double> values) {
    Stats s;
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    s.median = values[values.size() / 2];
    s.min = values.front();
    s.max = values.back();
    return s;
}

inline double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// CPU seconds of a process and of the children it has waited for, from /proc.
inline double cpu_seconds(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 17 && fields >> field; ++i)
        if (i >= 14) ticks += std::stod(field);  // utime, stime, cutime, cstime
    return ticks / sysconf(_SC_CLK_TCK);
}

// The same for a process and all its descendants (the decoding processes are
// the children of the viewer's fork server, not of the viewer).
inline double tree_cpu_seconds(int pid) {
    double total = cpu_seconds(pid);
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR *dir = opendir(tasks.c_str())) {
        while (dirent *task = readdir(dir)) {
            std::ifstream children(tasks + "/" + task->d_name + "/children");
            int child;
            while (children >> child) total += tree_cpu_seconds(child);
        }
        closedir(dir);
    }
    return total;
}

inline void report(const char *what, const Stats &s, const char *unit = "ms") {
    std::printf("%-58s median %9.2f %s  (min %.2f, max %.2f)\n", what, s.median, unit, s.min, s.max);
    std::fflush(stdout);
}
