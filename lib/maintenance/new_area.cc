// maint_create_area: a new, empty area of any kind. Each name is made
// exclusively, so nothing that exists under one of them (a file, a
// directory, a symbolic link, a dangling one) is overwritten, followed or
// emptied; the files made are deleted again when a later step fails.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lib/base/records.h"
#include "lib/kinds.h"
#include "lib/maintenance/maintenance.h"
#include "platform/file_reason.h"
#include "platform/platform.h"
#include "tessaly/maintenance.h"
#include "tessaly/tessaly.hpp"

namespace tessaly::maint {
namespace {

struct Made {
    std::int16_t result = MAINT_DONE;
    std::string reason;
};

Made taken(const std::string &path) { return {MAINT_REFUSED, path + " exists; nothing created"}; }
Made not_created(const std::string &path, int error) {
    return {MAINT_FAILED, "cannot create " + path + ": " + std::strerror(error)};
}
Made failed(const std::string &reason) { return {MAINT_FAILED, reason}; }

// The files of a new base in its directory, made empty and exclusively;
// those made are deleted again unless kept.
class NewBaseFiles {
public:
    NewBaseFiles(std::string dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {
        directory_ = platform::open_directory(dir_.empty() ? "." : dir_.c_str());
    }
    ~NewBaseFiles() {
        if (directory_ == nullptr) return;
        if (!kept_)
            for (const std::string &name : made_) (void)platform::delete_in(directory_, name.c_str()); // best effort
        platform::close_directory(directory_);
    }
    NewBaseFiles(const NewBaseFiles &) = delete;
    NewBaseFiles &operator=(const NewBaseFiles &) = delete;

    bool opened() const { return directory_ != nullptr; }
    void keep() { kept_ = true; }

    // The file name_ + extension made; the failure otherwise.
    [[nodiscard]] Made make(const char *extension) {
        const std::string name = name_ + extension;
        bool exists = false;
        const platform::File f = platform::create_new_in(directory_, name.c_str(), &exists);
        const int error = errno;
        if (f == platform::kNoFile) return exists ? taken(dir_ + name) : not_created(dir_ + name, error);
        made_.push_back(name);
        platform::close_file(f);
        return {};
    }

private:
    std::string dir_, name_; // dir_ empty or ending in /
    platform::Directory *directory_ = nullptr;
    std::vector<std::string> made_;
    bool kept_ = false;
};

// The library writes the new base's header into the files just made.
[[nodiscard]] Made write_base_header(const std::string &path, std::uint16_t type) {
    AreaHandle *area = open_area(path.c_str(), AREA_MODE_CREATE, type);
    if (area == nullptr) return failed(Error("opening area " + path, lib_error).what());
    if (area->operations->close_area(area) != 0) return failed(Error("closing the area", lib_error).what());
    return {};
}

// An indexed base (type AREA_INDEXED: its data file, index and journal) or a
// JAM base (AREA_JAM: its four files).
[[nodiscard]] Made create_base(const std::string &path, std::uint16_t type) {
    if (path.size() >= base::kBaseNameSize)
        return failed("the path of a base holds at most " + std::to_string(base::kBaseNameSize - 1) +
                      " characters: " + path);
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) return failed((type == AREA_JAM ? "" : "$") + path + " names no base: it ends in /");
    NewBaseFiles files(dir, name);
    if (!files.opened()) {
        const std::string parent = dir.size() > 1 ? dir.substr(0, dir.size() - 1) : dir; // without its /
        const auto why = platform::directory_refusal(parent, platform::Access::kWrite);
        return failed(why ? *why : "cannot open the directory " + parent);
    }
    // An indexed base's journal's name too: a journal left there would be
    // taken for the new base's. The empty one made here is what every
    // writer leaves.
    static const std::vector<const char *> indexed_files = {".fbd", ".fbi", ".fbj"};
    static const std::vector<const char *> jam_files = {".jhr", ".jdt", ".jdx", ".jlr"};
    for (const char *extension : type == AREA_JAM ? jam_files : indexed_files)
        if (Made made = files.make(extension); made.result != MAINT_DONE) return made;
    Made header = write_base_header(path, type);
    if (header.result == MAINT_DONE) files.keep();
    return header;
}

[[nodiscard]] Made create_directory_area(const std::string &path) {
    if (platform::make_directory(path.c_str()) == 0) return {};
    const int error = errno;
    return error == EEXIST ? taken(path) : not_created(path, error);
}

} // namespace
} // namespace tessaly::maint

extern "C" TESSALY_API int16_t maint_create_area(const char *name, uint16_t type, char *reason, uint32_t size) {
    using namespace tessaly::maint;
    copy_reason("", reason, size);
    if (name == nullptr) return MAINT_FAILED;
    const Made made = tessaly::is_indexed_type(type) ? create_base(name, AREA_INDEXED)
                      : tessaly::is_jam_type(type)   ? create_base(name, AREA_JAM)
                                                     : create_directory_area(name);
    copy_reason(made.reason, reason, size);
    return made.result;
}
