// The C++ side of an installed tessaly: the header-only C++ interface
// compiled against the installed headers and bound to the installed
// library. It opens a base it creates, fails to open a missing area with
// the library's reason, and prints "consumer: VERSION ok".
//
//   consumer_cpp DIR
#include <cstdio>
#include <string>

#include <tessaly/tessaly.hpp>

int main(int argc, char **argv) {
    if (argc != 2) return 1;
    const std::string dir = argv[1];
    try {
        tessaly::Library lib;
        tessaly::Area base = tessaly::Area::open(dir + "/base", tessaly::Kind::indexed,
                                                 tessaly::OpenMode::create);
        if (base.count() != 0) return 1;
        try {
            tessaly::Area::open(dir + "/missing", tessaly::Kind::directory);
            std::puts("consumer: a missing area was opened");
            return 1;
        } catch (const tessaly::Error &e) {
            if (e.code() != LIB_NOT_FOUND) throw;
        }
    } catch (const tessaly::Error &e) {
        std::printf("consumer: %s\n", e.what());
        return 1;
    }
    std::printf("consumer: %s ok\n", library_version());
    return 0;
}
