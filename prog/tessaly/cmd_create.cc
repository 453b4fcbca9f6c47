// tessaly create AREA: a new, empty area of either kind. Nothing that exists
// under the area's names is overwritten, followed or emptied: each name is
// made exclusively, and a name that is taken in any way (a file, a
// directory, a symbolic link, a dangling one) stops the command with
// nothing changed.
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/base/records.h"
#include "platform/platform.h"
#include "prog/tessaly/area_arg.h"
#include "prog/tessaly/command.h"
#include "prog/tessaly/report.h"
#include "tessaly/maintenance.hpp"
#include "prog/tessaly/terminal_text.h"

namespace toolkit {

namespace {

namespace platform = tessaly::platform;

std::runtime_error taken(const std::string &path) { return std::runtime_error(path + " exists; nothing created"); }

std::runtime_error not_created(const std::string &path, int error) {
    return std::runtime_error("cannot create " + path + ": " + std::strerror(error));
}

// The names of a new base, made empty and exclusively; those made are
// deleted again unless kept.
class NewBaseFiles {
public:
    explicit NewBaseFiles(const std::string &path) {
        std::size_t slash = path.rfind('/');
        dir_ = slash == std::string::npos ? "" : path.substr(0, slash + 1);
        name_ = slash == std::string::npos ? path : path.substr(slash + 1);
        if (name_.empty()) throw UsageError("$" + path + " names no base: it ends in /");
        directory_ = platform::open_directory(dir_.empty() ? "." : dir_.c_str());
        if (directory_ == nullptr) {
            const std::string parent = dir_.size() > 1 ? dir_.substr(0, dir_.size() - 1) : dir_; // without its /
            auto why = tessaly::area_refusal(parent, tessaly::Kind::directory, true);
            throw std::runtime_error(why ? *why : "cannot open the directory " + parent);
        }
    }
    ~NewBaseFiles() {
        if (!kept_)
            for (const std::string &name : made_) (void)platform::delete_in(directory_, name.c_str()); // best effort
        platform::close_directory(directory_);
    }
    NewBaseFiles(const NewBaseFiles &) = delete;
    NewBaseFiles &operator=(const NewBaseFiles &) = delete;

    void keep() { kept_ = true; }

    // The file name_ + extension; throws when it cannot be made.
    void make(const char *extension) {
        const std::string name = name_ + extension;
        bool exists = false;
        platform::File f = platform::create_new_in(directory_, name.c_str(), &exists);
        int error = errno;
        if (f == platform::kNoFile) throw exists ? taken(dir_ + name) : not_created(dir_ + name, error);
        made_.push_back(name);
        platform::close_file(f);
    }

private:
    std::string dir_, name_; // dir_ empty or ending in /
    platform::Directory *directory_ = nullptr;
    std::vector<std::string> made_;
    bool kept_ = false;
};

void create_base(const std::string &path) {
    // The base keeps the path it was made by in a field of this size.
    if (path.size() >= tessaly::base::kBaseNameSize)
        throw UsageError("the path of a base holds at most " + std::to_string(tessaly::base::kBaseNameSize - 1) +
                         " characters: " + path);
    NewBaseFiles files(path);
    // The journal's name too: a journal left there would be taken for the
    // new base's. The empty one made here is what every writer leaves.
    for (const char *extension : {".fbd", ".fbi", ".fbj"}) files.make(extension);
    // The library writes the new base's header into the files just made.
    tessaly::Area area = tessaly::Area::open(path, tessaly::Kind::indexed, tessaly::OpenMode::create);
    area.close();
    files.keep();
    report().say({"$" + path, {}}, "Created the indexed base " + path + " (" + path + ".fbd, " + path + ".fbi)");
}

// The four files made exclusively, then the library writes the base header.
void create_jam_base(const std::string &path) {
    NewBaseFiles files(path);
    for (const char *extension : {".jhr", ".jdt", ".jdx", ".jlr"}) files.make(extension);
    tessaly::Area area = tessaly::Area::open(path, tessaly::Kind::jam, tessaly::OpenMode::create);
    area.close();
    files.keep();
    report().say({path + ".jhr", {}}, "Created the JAM base " + path + " (" + path + ".jhr, .jdt, .jdx, .jlr)");
}

void create_directory_area(const std::string &path) {
    if (platform::make_directory(path.c_str()) != 0) {
        int error = errno;
        throw error == EEXIST ? taken(path) : not_created(path, error);
    }
    report().say({path, {}}, "Created the directory area " + path);
}

} // namespace

void register_create(CLI::App &app) {
    static std::string area;
    CLI::App *cmd = add_command(
        app, "create",
        "Create a new, empty area: $NAME makes the indexed base NAME.fbd and NAME.fbi, any other AREA a "
        "directory area (one level: its parent must exist), NAME.jhr the JAM base NAME (NAME.jhr, .jdt, .jdx and "
        ".jlr). Nothing is overwritten: when a file, directory or symbolic link of one of the names exists "
        "(NAME.fbd, NAME.fbi or the journal NAME.fbj for a base; the four files of a JAM base), nothing is "
        "created and the exit status is 1.",
        [] {
            AreaArg arg = parse_area_arg(area);
            if (arg.kind == tessaly::Kind::indexed)
                create_base(arg.path);
            else if (arg.kind == tessaly::Kind::jam)
                create_jam_base(arg.path);
            else
                create_directory_area(arg.path);
            return int{STATUS_OK};
        });
    cmd->add_option("AREA", area, "the new area: a directory, $NAME for an indexed base or NAME.jhr for a JAM base")->required();
}

} // namespace toolkit
