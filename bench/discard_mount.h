// An ext4 file system mounted with `discard` for row Z5, made by the
// benchmark when it runs as root: a loop device on a file in the temporary
// directory, formatted with mkfs.ext4 and mounted with -o discard; unmounted
// and removed when the object goes. Without root, the temporary directory
// serves when its own file system is mounted so.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/mount_info.h"

namespace bench {

class DiscardMount {
public:
    DiscardMount() = default;
    DiscardMount(const DiscardMount &) = delete;
    DiscardMount &operator=(const DiscardMount &) = delete;
    ~DiscardMount() {
        if (!loop_.empty()) {
            run("umount " + point_.string());
            run("losetup -d " + loop_);
        }
        std::error_code ignored;
        if (!image_.empty()) std::filesystem::remove(image_, ignored);
        if (!made_point_.empty()) std::filesystem::remove(made_point_, ignored);
    }

    // Makes (or finds) the file system; path() is then where to work, or
    // empty, and why_not() says why.
    void make(const std::filesystem::path &temporary) {
        const bool temporary_discards =
            mount_of(std::filesystem::absolute(temporary).string()).find("discard") != std::string::npos;
        if (geteuid() != 0) {
            if (temporary_discards) point_ = temporary;
            else why_ = "making an ext4 mounted with discard takes root, and " + temporary.string() +
                        " is mounted without it";
            return;
        }
        const std::string tag = std::to_string(getpid());
        image_ = temporary / ("bench-discard-" + tag + ".img");
        point_ = temporary / ("bench-discard-" + tag);
        std::error_code error;
        if (std::filesystem::create_directory(point_, error)) made_point_ = point_;
        if (!run("truncate -s 2G " + image_.string()) || !run("mkfs.ext4 -q -F " + image_.string())) {
            fail("truncate or mkfs.ext4 failed");
            return;
        }
        FILE *attach = popen(("losetup -f --show " + image_.string() + " 2>/dev/null").c_str(), "r");
        char device[128] = "";
        if (attach == nullptr || std::fgets(device, sizeof device, attach) == nullptr) {
            if (attach != nullptr) pclose(attach);
            fail("no loop device could be attached (losetup)");
            return;
        }
        pclose(attach);
        loop_ = device;
        while (!loop_.empty() && (loop_.back() == '\n' || loop_.back() == ' ')) loop_.pop_back();
        if (!run("mount -o discard " + loop_ + " " + point_.string())) {
            run("losetup -d " + loop_);
            loop_.clear();
            fail("mount -o discard failed");
        }
    }

    std::filesystem::path path() const { return point_; }
    const std::string &why_not() const { return why_; }

private:
    static bool run(const std::string &command) { return std::system((command + " > /dev/null 2>&1").c_str()) == 0; }
    void fail(const std::string &why) {
        why_ = why;
        point_.clear();
    }

    std::filesystem::path image_, point_, made_point_;
    std::string loop_, why_;
};

} // namespace bench
