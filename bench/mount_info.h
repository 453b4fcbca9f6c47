// The file system a benchmark's files live on, as /proc/mounts gives it:
// the mount point that holds the path, its type and its options.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace bench {

inline std::string mount_of(const std::string &path) {
    std::ifstream mounts("/proc/mounts");
    std::string line, best, best_point;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string device, point, type, options;
        if (!(fields >> device >> point >> type >> options)) continue;
        const bool holds = path.compare(0, point.size(), point) == 0 &&
                           (point == "/" || path.size() == point.size() || path[point.size()] == '/');
        if (holds && point.size() >= best_point.size()) {
            best_point = point;
            best = point + " " + type + " (" + options + ")";
        }
    }
    return best.empty() ? "unknown file system" : best;
}

} // namespace bench
