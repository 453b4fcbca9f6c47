// A directory-area message file: the input (after one byte of parameters
// and two of read sizes) is the file N.msg of an area held in memory. The
// message is opened, read with odd counts and offsets into buffers of
// exactly those sizes, stepped to and from, its header rewritten in place,
// replaced by a new message, killed and the area closed.
//
// Oracles: no read reports more than it was asked for; header strings are
// terminated; a rewritten header and a replacing message read back; a
// killed message is gone; no memory or file is kept after close.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/memory/memory_files.h"
#include "support/msg_fixture.h"
#include "tessaly/tessaly.h"

namespace {

namespace memory = tessaly::platform::memory;
using fuzzing::Input;

constexpr std::uint32_t kFailed = 0xFFFFFFFFu;
const std::string kArea = "/mem/area";

bool terminated(const char *field, std::size_t size) { return std::memchr(field, '\0', size) != nullptr; }

void check_header(const MessageHeader &h) {
    FUZZ_CHECK(terminated(h.from, sizeof h.from) && terminated(h.to, sizeof h.to) &&
                   terminated(h.subject, sizeof h.subject) && terminated(h.date_text, sizeof h.date_text),
               "a header string without its terminator");
}

// One read of count text bytes at offset and control_count control bytes,
// into buffers of exactly those sizes.
void read_once(MessageHandle *msg, std::uint32_t offset, std::uint32_t count, std::uint32_t control_count) {
    auto text = std::make_unique<char[]>(count + 1);
    auto control = std::make_unique<char[]>(control_count + 1);
    MessageHeader header;
    std::memset(&header, 0x55, sizeof header);
    const std::uint32_t got = msg->area->operations->read_msg(msg, &header, offset, count, count ? text.get() : nullptr,
                                                              control_count, control_count ? control.get() : nullptr);
    FUZZ_CHECK(got == kFailed || got <= count, "read of %u bytes reported %u", count, got);
    if (got != kFailed) check_header(header);
}

void read_oddly(MessageHandle *msg, Input &params) {
    const AreaOperations *ops = msg->area->operations;
    const std::uint32_t length = ops->get_text_length(msg);
    const std::uint32_t control_length = ops->get_control_length(msg);
    const std::uint8_t a = params.byte(), b = params.byte();
    const std::uint32_t counts[] = {length, a, length > a ? length - a : 0, 511u + (b & 3), 1};
    const std::uint32_t offsets[] = {0, b, length, length / 2, 0xFFFFFFF0u};
    for (int i = 0; i < 3; ++i) {
        const std::uint32_t count = counts[(a + i) % 5] % 70000;
        read_once(msg, i == 0 ? 0 : offsets[(b + i) % 5], count, (control_length + i * a) % 2000);
    }
    ops->set_position(msg, b);
    ops->get_position(msg);
}

MessageHeader new_header(const char *subject) {
    MessageHeader h{};
    std::strcpy(h.from, "Fuzz Writer");
    std::strcpy(h.to, "Reader");
    std::strcpy(h.subject, subject);
    std::strcpy(h.date_text, "05 Mar 91  14:07:30");
    h.origin = NetAddress{1, 2, 3, 0};
    h.destination = NetAddress{1, 4, 5, 0};
    return h;
}

// Replaces message n with a new one and reads it back.
void replace_and_read_back(AreaHandle *area, std::uint32_t n) {
    const AreaOperations *ops = area->operations;
    MessageHandle *msg = ops->open_msg(area, MODE_CREATE, n);
    FUZZ_CHECK(msg != nullptr, "cannot create message %u: lib_error %u", n, lib_error);
    const MessageHeader header = new_header("Replaced");
    const std::string text = "The new text.\rSecond line.\r";
    const char control[] = "\x01MSGID: 1:2/3 4";
    const bool written = ops->write_msg(msg, 0, &header, text.data(), static_cast<std::uint32_t>(text.size()),
                                        static_cast<std::uint32_t>(text.size()), sizeof control, control) == 0;
    FUZZ_CHECK(ops->close_msg(msg) == 0, "close after writing");
    if (!written) return;

    msg = ops->open_msg(area, MODE_READ, n);
    FUZZ_CHECK(msg != nullptr, "written message %u does not open", n);
    const std::uint32_t length = ops->get_text_length(msg);
    FUZZ_CHECK(length == text.size(), "text length %u read back, %zu written", length, text.size());
    std::string got(length, '\0');
    char block[64] = {};
    MessageHeader back{};
    FUZZ_CHECK(ops->read_msg(msg, &back, 0, length, got.data(), sizeof block - 1, block) == length, "read back");
    FUZZ_CHECK(got == text, "text read back differs");
    FUZZ_CHECK(std::strcmp(back.subject, header.subject) == 0 && std::strcmp(back.from, header.from) == 0 &&
                   std::strcmp(back.to, header.to) == 0,
               "header read back differs");
    FUZZ_CHECK(std::strcmp(block, control) == 0, "control read back: '%s'", block);
    ops->close_msg(msg);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Input in(data, size);
    const std::uint8_t flags = in.byte();
    Input params(data + 1, size > 3 ? 2 : 0);
    in.take(2);
    const std::uint32_t number = 1 + (flags & 3);
    memory::reset();
    memory::put_directory("/mem");
    memory::put_directory(kArea);
    memory::put_file(kArea + "/" + std::to_string(number) + ".msg", in.rest());
    if ((flags & 0x10) != 0 && number != 1) {
        testing_support::MsgFile mark;
        mark.subject = "High water";
        mark.body = std::string("\0", 1);
        memory::put_file(kArea + "/1.msg", testing_support::msg_file_bytes(mark));
    }
    fuzzing::start_library();

    AreaHandle *area = open_area(kArea.c_str(), AREA_MODE_EXISTING,
                                 static_cast<std::uint16_t>(AREA_DIRECTORY | ((flags & 4) ? AREA_ECHO : 0)));
    FUZZ_CHECK(area != nullptr, "the area does not open: lib_error %u", lib_error);
    const AreaOperations *ops = area->operations;
    if ((flags & 8) != 0) ops->lock_area(area);
    ops->get_high_water(area);

    if (MessageHandle *msg = ops->open_msg(area, MODE_READ, number)) {
        read_oddly(msg, params);
        ops->close_msg(msg);
    }
    for (std::uint32_t step : {NUM_NEXT, NUM_PREVIOUS, NUM_PREVIOUS})
        if (MessageHandle *msg = ops->open_msg(area, MODE_READ, step)) ops->close_msg(msg);

    // The header rewritten in place through a handle open for both.
    if (MessageHandle *msg = ops->open_msg(area, MODE_READ_WRITE, number)) {
        MessageHeader header{};
        if (ops->read_msg(msg, &header, 0, 0, nullptr, 0, nullptr) != kFailed) {
            std::strcpy(header.subject, "Rewritten");
            if (ops->write_msg(msg, 0, &header, nullptr, 0, 0, 0, nullptr) == 0) {
                MessageHeader back{};
                FUZZ_CHECK(ops->read_msg(msg, &back, 0, 0, nullptr, 0, nullptr) != kFailed, "header read back");
                FUZZ_CHECK(std::strcmp(back.subject, "Rewritten") == 0, "subject read back: '%s'", back.subject);
            }
        }
        ops->close_msg(msg);
    }

    if ((flags & 0x20) != 0) replace_and_read_back(area, number);
    if ((flags & 0x40) != 0 && ops->kill_msg(area, number) == 0) {
        std::string bytes;
        FUZZ_CHECK(!memory::file_bytes(kArea + "/" + std::to_string(number) + ".msg", &bytes), "killed file kept");
        FUZZ_CHECK(ops->open_msg(area, MODE_READ, number) == nullptr, "a killed message opens");
    }
    if ((flags & 8) != 0) ops->unlock_area(area);
    FUZZ_CHECK(ops->close_area(area) == 0, "close_area: lib_error %u", lib_error);
    FUZZ_CHECK(fuzzing::library_blocks() == 0, "%ld blocks kept after close", fuzzing::library_blocks());
    FUZZ_CHECK(memory::open_handles() == 0, "%d files kept open after close", memory::open_handles());
    fuzzing::stop_library();
    return 0;
}
