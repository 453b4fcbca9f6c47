// A directory area written as plain files for the toolkit's benchmarks: a
// new temporary directory holding the area "net" of messages 1..count.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace bench {

// The new directory (empty when none could be made); message_file(n) gives
// the bytes of n.msg.
inline std::filesystem::path write_dir_area(const char *prefix, int count, std::string (*message_file)(int)) {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return {};
    const std::filesystem::path root = pattern;
    const std::filesystem::path area = root / "net";
    std::filesystem::create_directory(area);
    for (int n = 1; n <= count; ++n)
        std::ofstream(area / (std::to_string(n) + ".msg"), std::ios::binary) << message_file(n);
    return root;
}

} // namespace bench
