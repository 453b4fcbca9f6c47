// Writes one message into a directory area through the C++ interface,
// creating the area when it does not exist yet, and lists every message.
//
//   post_and_list [DIRECTORY]     (default: "netmail"; -h or --help: this
//                                 usage; any other argument starting with
//                                 '-' is refused, so that no mistyped
//                                 option becomes an area)
//
// The area is opened with the echo flag: a new message then never becomes
// 1.msg, which tossers such as crashmail keep for their high-water mark.
#include <cstdio>
#include <cstring>

#include "tessaly/tessaly.hpp"

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : "netmail";
    constexpr const char *kUsage = "usage: post_and_list [DIRECTORY]\n";
    if (argc == 2 && (std::strcmp(path, "-h") == 0 || std::strcmp(path, "--help") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc > 2 || path[0] == '-' || path[0] == '\0') {
        std::fputs(kUsage, stderr);
        return 2;
    }
    try {
        tessaly::Library library; // open_api ... close_api
        tessaly::Area area =
            tessaly::Area::open(path, tessaly::Kind::directory, tessaly::OpenMode::open_or_create, /*echo=*/true);

        MessageHeader h{};
        std::strcpy(h.from, "Example Writer");
        std::strcpy(h.to, "Sysop");
        std::strcpy(h.subject, "Hello from C++");
        h.origin = tessaly::Address(2, 280, 1);
        h.destination = *tessaly::Address::parse("2:280/2.5");
        h.attributes = tessaly::Attribute::local | tessaly::Attribute::private_;
        {
            tessaly::AreaLock lock(area); // lock_area ... unlock_area
            tessaly::Message msg = area.create_message();
            msg.write(h, "First line.\rSecond line.\r", "\x01MSGID: 2:280/1 5e1f0001");
            std::printf("wrote message %u\n", area.current());
        }

        for (auto it = area.messages().begin(); it != std::default_sentinel; ++it) {
            const MessageHeader &read = it->header();
            std::printf("%u: %s -> %s (%s), %s, %u bytes\n", it.number(), read.from,
                        read.to, tessaly::Address(read.destination).to_string().c_str(), read.subject,
                        it->text_length());
        }
        area.close(); // reports a failure, unlike the destructor
    } catch (const tessaly::Error &e) {
        std::fprintf(stderr, "post_and_list: %s (error %u)\n", e.what(), e.code());
        return 1;
    }
    return 0;
}
