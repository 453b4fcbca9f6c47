// C++ interface to the tessaly message-base library, header-only over the C
// interface of tessaly.h: it adds nothing to the library's binary interface.
// Needs C++20.
//
//   tessaly::Library lib;                       // open_api ... close_api
//   tessaly::Area area = tessaly::Area::open("/fido/net", tessaly::Kind::indexed);
//   tessaly::AreaLock lock(area);               // lock_area ... unlock_area
//   for (tessaly::Message &m : area.messages()) std::puts(m.header().subject);
//
// Errors are exceptions (tessaly::Error) carrying the lib_error code and a
// readable text. Exceptions rather than a result type because the C
// operations report failure in four different ways (-1, null, all ones, 0)
// and a failed open, read or write ends the piece of work in almost every
// caller; the few operations a caller routinely expects to fail (opening a
// number that may be absent, deleting a message another program may hold)
// also come as try_ forms that return an empty result and leave the reason
// in lib_error.
//
// Thread rules: the library keeps one setup, one set of memory hooks and one
// lib_error per process and takes no locks of its own. Use it from one thread
// at a time: every call into the library, through these classes or the C
// interface, must be made by one thread or serialised by the caller. Handles
// (Area, Message) belong to the thread that uses them; an Error copies
// lib_error at once, so it may be passed to another thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessaly/tessaly.h"

namespace tessaly {

// ---- Errors ----

// The readable text of a lib_error code.
inline const char *error_text(std::uint16_t code) {
    switch (code) {
    case LIB_OK: return "no error";
    case LIB_BAD_HANDLE: return "bad area or message handle";
    case LIB_FILE_ERROR: return "file could not be read, written or created, or is not in the expected form";
    case LIB_NO_MEMORY: return "out of memory (or an index longer than the index limit)";
    case LIB_WRITE_FAILED: return "message could not be written in full";
    case LIB_NOT_FOUND: return "no such message or area";
    case LIB_BAD_CHAIN: return "message chain of the base is damaged";
    case LIB_STILL_OPEN: return "messages of the area are still open";
    case LIB_JOURNAL_SET_ASIDE: return "a journal that did not belong to the base, or was damaged, was set aside";
    default: return "unknown library error";
    }
}

class Error : public std::runtime_error {
public:
    Error(std::string what, std::uint16_t code)
        : std::runtime_error(what + ": " + error_text(code)), code_(code) {}
    // The lib_error code at the failure.
    std::uint16_t code() const noexcept { return code_; }

private:
    std::uint16_t code_;
};

[[noreturn]] inline void fail(std::string what) { throw Error(std::move(what), lib_error); }

// ---- Attributes and addresses ----

enum class Attribute : std::uint32_t {
    private_ = ATTR_PRIVATE,
    crash = ATTR_CRASH,
    received = ATTR_RECEIVED,
    sent = ATTR_SENT,
    file_attached = ATTR_FILE_ATTACHED,
    in_transit = ATTR_IN_TRANSIT,
    orphan = ATTR_ORPHAN,
    kill_sent = ATTR_KILL_SENT,
    local = ATTR_LOCAL,
    hold = ATTR_HOLD,
    file_request = ATTR_FILE_REQUEST,
    return_receipt_request = ATTR_RETURN_RECEIPT_REQUEST,
    is_return_receipt = ATTR_IS_RETURN_RECEIPT,
    audit_request = ATTR_AUDIT_REQUEST,
    file_update_request = ATTR_FILE_UPDATE_REQUEST,
};

constexpr std::uint32_t operator|(Attribute a, Attribute b) {
    return static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b);
}
constexpr std::uint32_t operator|(std::uint32_t bits, Attribute a) {
    return bits | static_cast<std::uint32_t>(a);
}
constexpr bool has(std::uint32_t bits, Attribute a) {
    return (bits & static_cast<std::uint32_t>(a)) != 0;
}

// A FidoNet address zone:net/node.point.
struct Address {
    std::uint16_t zone = 0;
    std::uint16_t net = 0;
    std::uint16_t node = 0;
    std::uint16_t point = 0;

    constexpr Address() = default;
    constexpr Address(std::uint16_t z, std::uint16_t n, std::uint16_t f, std::uint16_t p = 0)
        : zone(z), net(n), node(f), point(p) {}
    constexpr Address(const NetAddress &a) : zone(a.zone), net(a.net), node(a.node), point(a.point) {}
    constexpr operator NetAddress() const { return NetAddress{zone, net, node, point}; }
    friend constexpr bool operator==(const Address &, const Address &) = default;

    // "zone:net/node.point", the point always written.
    std::string to_string() const {
        return std::to_string(zone) + ':' + std::to_string(net) + '/' + std::to_string(node) + '.' +
               std::to_string(point);
    }

    // Reads "zone:net/node", "zone:net/node.point", "net/node" or
    // "net/node.point" (zone then default_zone); every number 0-65535.
    static std::optional<Address> parse(std::string_view s, std::uint16_t default_zone = 0) {
        auto number = [&s](std::uint16_t &out) {
            std::size_t i = 0;
            std::uint32_t v = 0;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i < 6) v = v * 10 + static_cast<std::uint32_t>(s[i++] - '0');
            if (i == 0 || v > 0xFFFFu) return false;
            out = static_cast<std::uint16_t>(v);
            s.remove_prefix(i);
            return true;
        };
        auto take = [&s](char c) {
            if (s.empty() || s.front() != c) return false;
            s.remove_prefix(1);
            return true;
        };
        Address a;
        std::uint16_t first = 0;
        if (!number(first)) return std::nullopt;
        if (take(':')) {
            a.zone = first;
            if (!number(a.net)) return std::nullopt;
        } else {
            a.zone = default_zone;
            a.net = first;
        }
        if (!take('/') || !number(a.node)) return std::nullopt;
        if (take('.') && !number(a.point)) return std::nullopt;
        if (!s.empty()) return std::nullopt;
        return a;
    }
};

// ---- Library start ----

// open_api for the object's lifetime, close_api at its end. One per process.
class Library {
public:
    explicit Library(std::uint16_t default_zone = 1) {
        LibrarySetup setup{};
        setup.default_zone = default_zone;
        open_api(&setup);
    }
    explicit Library(const LibrarySetup &setup) { open_api(&setup); }
    ~Library() { close_api(); }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;
};

// Raises the most index entries a locked base may hold (set_index_limit);
// the default raises it as far as the data file's offsets go.
inline std::uint32_t raise_index_limit(std::uint32_t entries = 0xFFFFFFFFu) { return ::set_index_limit(entries); }
// Raises the most message files a directory area may hold
// (set_directory_limit); the default raises it to the highest message number.
inline std::uint32_t raise_directory_limit(std::uint32_t messages = 65535u) { return ::set_directory_limit(messages); }

// ---- Areas and messages ----

enum class Kind : std::uint16_t { directory = AREA_DIRECTORY, indexed = AREA_INDEXED, jam = AREA_JAM };

enum class OpenMode : std::uint16_t {
    existing = AREA_MODE_EXISTING,
    create = AREA_MODE_CREATE,
    open_or_create = AREA_MODE_OPEN_OR_CREATE,
    read_only = AREA_MODE_READ_ONLY, // writes no byte; changes fail
};

enum class MessageMode : std::uint16_t {
    create = MODE_CREATE,
    read = MODE_READ,
    write = MODE_WRITE,
    read_write = MODE_READ_WRITE,
};

enum class Lookup : std::uint16_t {
    exact = LOOKUP_EXACT,
    next = LOOKUP_NEXT,
    previous = LOOKUP_PREVIOUS,
};

// Everything a message holds, as read in one go.
struct MessageContents {
    MessageHeader header{};
    std::string control; // the control information without its terminating NUL
    std::string text;    // the text as stored (CR line ends)
};

class Area;

// One open message; closed when the object goes.
class Message {
public:
    Message() = default;
    explicit Message(MessageHandle *h) : h_(h) {}
    Message(Message &&o) noexcept : h_(std::exchange(o.h_, nullptr)), header_(o.header_) {}
    Message &operator=(Message &&o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
            header_ = o.header_;
        }
        return *this;
    }
    ~Message() { reset(); }
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;

    explicit operator bool() const { return h_ != nullptr; }
    MessageHandle *handle() const { return h_; }

    // The header, read once and kept: in a directory area the first header
    // read also takes the zones and points out of the address kludges.
    const MessageHeader &header() {
        if (!header_) {
            MessageHeader h{};
            if (ops().read_msg(h_, &h, 0, 0, nullptr, 0, nullptr) == 0xFFFFFFFFu) fail("reading a message header");
            header_ = h;
        }
        return *header_;
    }

    std::uint32_t text_length() { return ops().get_text_length(h_); }
    std::uint32_t control_length() { return ops().get_control_length(h_); }

    // The control information, without its terminating NUL.
    std::string control() {
        header();
        std::uint32_t n = control_length();
        if (n == 0) return {};
        std::string buf(n, '\0');
        if (ops().read_msg(h_, nullptr, 0, 0, nullptr, n, buf.data()) == 0xFFFFFFFFu) fail("reading control information");
        buf.resize(std::strlen(buf.c_str()));
        return buf;
    }

    // Text bytes from offset into buffer, as many as fit and the text has;
    // returns how many were placed. Reads in pieces of at most 65,535 bytes
    // (the most one read moves).
    std::size_t read_text(std::uint32_t offset, std::span<char> buffer) {
        header();
        std::size_t done = 0;
        while (done < buffer.size()) {
            auto want = static_cast<std::uint32_t>(std::min<std::size_t>(buffer.size() - done, 0xFFFFu));
            std::uint32_t got =
                ops().read_msg(h_, nullptr, offset + static_cast<std::uint32_t>(done), want, buffer.data() + done, 0, nullptr);
            if (got == 0xFFFFFFFFu) fail("reading message text");
            if (got == 0) break;
            done += got;
        }
        return done;
    }

    // The whole text.
    std::string text() {
        header();
        std::string out(text_length(), '\0');
        out.resize(read_text(0, out));
        return out;
    }

    MessageContents read() {
        MessageContents c;
        c.header = header();
        c.control = control();
        c.text = text();
        return c;
    }

    // Writes header, control information (fields each starting with 0x01,
    // without the terminating NUL, which is added) and the whole text: the
    // first piece with the header, the rest appended in pieces of at most
    // 65,535 bytes, the most one write moves.
    void write(const MessageHeader &h, std::string_view text, std::string_view control = {}) {
        std::string ctl(control);
        const char *ctl_ptr = ctl.empty() ? nullptr : ctl.c_str();
        auto ctl_count = ctl.empty() ? 0u : static_cast<std::uint32_t>(ctl.size() + 1);
        auto total = static_cast<std::uint32_t>(text.size());
        auto piece = [&text](std::size_t at) { return static_cast<std::uint32_t>(std::min<std::size_t>(text.size() - at, 0xFFFFu)); };
        std::uint32_t first = piece(0);
        if (ops().write_msg(h_, 0, &h, first == 0 ? nullptr : text.data(), first, total, ctl_count, ctl_ptr) != 0)
            fail("writing a message");
        for (std::size_t at = first; at < text.size();) {
            std::uint32_t n = piece(at);
            if (ops().write_msg(h_, 1, nullptr, text.data() + at, n, total, 0, nullptr) != 0) fail("writing a message");
            at += n;
        }
        header_ = h;
    }

    // Closes now, reporting a failure; the destructor closes silently.
    void close() {
        if (h_ == nullptr) return;
        MessageHandle *h = std::exchange(h_, nullptr);
        if (h->area->operations->close_msg(h) != 0) fail("closing a message");
    }

private:
    const AreaOperations &ops() const { return *h_->area->operations; }
    void reset() {
        if (h_ != nullptr) h_->area->operations->close_msg(std::exchange(h_, nullptr));
    }

    MessageHandle *h_ = nullptr;
    std::optional<MessageHeader> header_;
};

// One open area; closed when the object goes.
class Area {
public:
    Area() = default;
    explicit Area(AreaHandle *h) : h_(h) {}
    Area(Area &&o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Area &operator=(Area &&o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    ~Area() { reset(); }
    Area(const Area &) = delete;
    Area &operator=(const Area &) = delete;

    // Opens the area at path; echo adds AREA_ECHO (a directory area then
    // keeps message 1 for the high-water mark and never numbers a new
    // message 1).
    static Area open(std::string_view path, Kind kind, OpenMode mode = OpenMode::existing, bool echo = false) {
        std::string name(path);
        auto type = static_cast<std::uint16_t>(static_cast<std::uint16_t>(kind) | (echo ? AREA_ECHO : 0));
        AreaHandle *h = open_area(name.c_str(), static_cast<std::uint16_t>(mode), type);
        if (h == nullptr) fail("opening area " + name);
        return Area(h);
    }

    explicit operator bool() const { return h_ != nullptr; }
    AreaHandle *handle() const { return h_; }
    bool indexed() const { return (h_->type & AREA_INDEXED) != 0; }
    std::uint32_t count() const { return h_->msg_count; }
    std::uint32_t highest() const { return h_->highest_msg; }
    std::uint32_t current() const { return h_->current_msg; }

    Message open_message(std::uint32_t number, MessageMode mode = MessageMode::read) {
        MessageHandle *m = ops().open_msg(h_, static_cast<std::uint16_t>(mode), number);
        if (m == nullptr) fail("opening message " + std::to_string(number));
        return Message(m);
    }
    // An empty Message when the number cannot be opened (lib_error tells why).
    Message try_open_message(std::uint32_t number, MessageMode mode = MessageMode::read) {
        return Message(ops().open_msg(h_, static_cast<std::uint16_t>(mode), number));
    }
    // A new message under the area's next free number.
    Message create_message() { return open_message(0, MessageMode::create); }

    void kill(std::uint32_t number) {
        if (!try_kill(number)) fail("deleting message " + std::to_string(number));
    }
    bool try_kill(std::uint32_t number) { return ops().kill_msg(h_, number) == 0; }

    // A base refuses the lock while another process holds it; lib_error may
    // then still hold an earlier code.
    void lock() {
        if (ops().lock_area(h_) != 0) fail("locking the area (another process may hold it)");
    }
    bool try_lock() { return ops().lock_area(h_) == 0; }
    void unlock() {
        if (ops().unlock_area(h_) != 0) fail("unlocking the area");
    }
    bool locked() const { return h_->locked != 0; }

    std::uint32_t uid(std::uint32_t number) { return ops().number_to_uid(h_, number); }
    std::uint32_t number_of(std::uint32_t uid, Lookup kind = Lookup::exact) {
        return ops().uid_to_number(h_, uid, static_cast<std::uint16_t>(kind));
    }
    std::uint32_t high_water() { return ops().get_high_water(h_); }
    void set_high_water(std::uint32_t mark) {
        if (ops().set_high_water(h_, mark) != 0) fail("setting the high-water mark");
    }

    // Closes now, reporting a failure; the destructor closes silently.
    void close() {
        if (h_ == nullptr) return;
        if (ops().close_area(h_) != 0) {
            // Only messages still open keep the area open; after any other
            // failure the handle is gone.
            if (lib_error != LIB_STILL_OPEN) h_ = nullptr;
            fail("closing the area");
        }
        h_ = nullptr;
    }

    // The messages from number 1 to the highest, each opened for reading in
    // turn as the walk reaches it; the iterator's number() tells which one it
    // is. Numbers that cannot be opened are passed over.
    class MessageIterator {
    public:
        using value_type = Message;
        using difference_type = std::ptrdiff_t;
        MessageIterator() = default;
        explicit MessageIterator(Area *a) : area_(a) { step(true); }
        Message &operator*() { return msg_; }
        Message *operator->() { return &msg_; }
        MessageIterator &operator++() {
            step(false);
            return *this;
        }
        void operator++(int) { step(false); }
        std::uint32_t number() const { return number_; }
        friend bool operator==(const MessageIterator &a, std::default_sentinel_t) { return a.area_ == nullptr; }

    private:
        void step(bool first);
        Area *area_ = nullptr;
        Message msg_;
        std::uint32_t number_ = 0;
    };
    struct MessageRange {
        Area *area;
        MessageIterator begin() { return MessageIterator(area); }
        std::default_sentinel_t end() { return {}; }
    };
    MessageRange messages() { return MessageRange{this}; }

private:
    friend class MessageIterator;
    const AreaOperations &ops() const { return *h_->operations; }
    void reset() {
        if (h_ != nullptr) h_->operations->close_area(std::exchange(h_, nullptr));
    }
    AreaHandle *h_ = nullptr;
};

inline void Area::MessageIterator::step(bool first) {
    msg_ = Message();
    // Numbers are walked one by one from 1 to the highest: sparse directory
    // areas skip the numbers they lack.
    std::uint32_t n = first ? 1 : number_ + 1;
    for (; n != 0 && n <= area_->highest(); ++n) {
        Message m = area_->try_open_message(n);
        if (m) {
            msg_ = std::move(m);
            number_ = n;
            return;
        }
    }
    area_ = nullptr;
}

// lock_area for the guard's lifetime. With std::try_to_lock a refused lock
// throws nothing: owns_lock() tells whether it was granted.
class AreaLock {
public:
    explicit AreaLock(Area &a) : area_(a), owned_(true) { area_.lock(); }
    AreaLock(Area &a, std::try_to_lock_t) : area_(a), owned_(a.try_lock()) {}
    ~AreaLock() {
        if (owned_ && area_) area_.handle()->operations->unlock_area(area_.handle());
    }
    bool owns_lock() const { return owned_; }
    AreaLock(const AreaLock &) = delete;
    AreaLock &operator=(const AreaLock &) = delete;

private:
    Area &area_;
    bool owned_;
};

} // namespace tessaly
