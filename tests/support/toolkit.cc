/*
 * Wraps run_program for the toolkit binary, and adds helpers for running it as another user and
 * for comparing directory contents and output text.
 */
#include "support/toolkit.h"

#include <filesystem>

#include "support/temp_dir.h"

namespace testing_support {

ProgramResult run_tessaly(const std::vector<std::string> &args, const std::string &cwd,
                          unsigned time_limit_seconds) {
    return run_program(TESSALY_TOOL_PATH, args, cwd, time_limit_seconds);
}

ProgramResult run_tessaly_with_input(const std::vector<std::string> &args, const std::string &cwd,
                                     const std::string &input, unsigned time_limit_seconds) {
    std::string input_file = cwd + "/.stdin";
    write_file(input_file, input);
    // The shell takes the tool's path as $0 and the arguments as "$@", so none of them needs
    // quoting. exec puts the tool in the shell's place, so the exit status and the time limit
    // apply to it directly.
    std::vector<std::string> sh_args = {"-c", "exec \"$0\" \"$@\" < .stdin",
                                        TESSALY_TOOL_PATH};
    sh_args.insert(sh_args.end(), args.begin(), args.end());
    ProgramResult r = run_program("/bin/sh", sh_args, cwd, time_limit_seconds);
    // Removed so that a later listing of cwd does not show it.
    std::filesystem::remove(input_file);
    return r;
}

const std::string &toolkit_for_any_user() {
    namespace fs = std::filesystem;
    static TempDir dir;
    static const std::string path = [] {
        // mkdtemp creates the directory for its owner alone; other users need search permission to
        // reach the copy.
        fs::permissions(dir.path(), fs::perms(0755), fs::perm_options::replace);
        const std::string copy = dir.file("tessaly");
        fs::copy_file(TESSALY_TOOL_PATH, copy);
        fs::permissions(copy, fs::perms(0755), fs::perm_options::replace);
        return copy;
    }();
    return path;
}

std::map<std::string, std::string> snapshot(const std::string &dir) {
    std::map<std::string, std::string> files;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files[std::filesystem::relative(e.path(), dir).string()] = read_file(e.path().string());
    return files;
}

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    // Stepping past the inserted text keeps it from being searched again: "a" to "aa" turns "aba"
    // into "aabaa" and ends. from must not be empty, since an empty string matches at every
    // position.
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    return s;
}

} // namespace testing_support
