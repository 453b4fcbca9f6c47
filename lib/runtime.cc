// The library's run-time state: the setup copy and memory hooks, lib_error,
// and the handle checks.
#include "lib/runtime.h"

#include <cstdlib>

#include "platform/platform.h"

extern "C" {
TESSALY_API uint16_t lib_error = LIB_OK;
}

namespace tessaly {
namespace {

void *default_near_alloc(std::uint16_t size) { return std::malloc(size); }
void default_near_free(void *block) { std::free(block); }
void *default_near_realloc(void *block, std::uint16_t size) { return std::realloc(block, size); }
void *default_far_alloc(std::uint16_t size) { return std::malloc(size); }
void default_far_free(void *block) { std::free(block); }
void *default_far_realloc(void *block, std::uint16_t size) { return std::realloc(block, size); }

// Filled in statically, so the hooks below can be called even before start_runtime has run.
LibrarySetup library_setup = {
    0, 1, 0,
    default_near_alloc, default_near_free, default_near_realloc,
    default_far_alloc, default_far_free, default_far_realloc,
};

// The hooks take a 16-bit size. Without this limit a request for 65,536 bytes would be cast to 0,
// and one for 65,540 to 4.
constexpr std::size_t kMaxBlock = 0xFFFF;

} // namespace

const LibrarySetup &setup() { return library_setup; }

void start_runtime(const LibrarySetup *caller) {
    if (caller != nullptr) library_setup = *caller;
    // Set after the copy, so the platform's answer replaces whatever the caller put in this field.
    library_setup.sharing_present = static_cast<std::uint16_t>(platform::sharing_present() ? 1 : 0);
    // The defaults first, so that a second start never keeps an earlier caller's hooks.
    library_setup.near_alloc = default_near_alloc;
    library_setup.near_free = default_near_free;
    library_setup.near_realloc = default_near_realloc;
    library_setup.far_alloc = default_far_alloc;
    library_setup.far_free = default_far_free;
    library_setup.far_realloc = default_far_realloc;
    // Hooks are taken only from version 1 on, and one by one: a null hook keeps its default. A
    // caller replacing one of alloc, free and realloc should therefore replace all three of that
    // family, or its blocks reach std::free or std::realloc.
    if (caller != nullptr && caller->version >= 1) {
        if (caller->near_alloc) library_setup.near_alloc = caller->near_alloc;
        if (caller->near_free) library_setup.near_free = caller->near_free;
        if (caller->near_realloc) library_setup.near_realloc = caller->near_realloc;
        if (caller->far_alloc) library_setup.far_alloc = caller->far_alloc;
        if (caller->far_free) library_setup.far_free = caller->far_free;
        if (caller->far_realloc) library_setup.far_realloc = caller->far_realloc;
    }
}

void *near_alloc(std::size_t size) {
    if (size > kMaxBlock) return nullptr;
    return library_setup.near_alloc(static_cast<std::uint16_t>(size));
}

void near_free(void *block) {
    // A caller's hook is never handed null, so it need not accept it as std::free does.
    if (block != nullptr) library_setup.near_free(block);
}

void *near_realloc(void *block, std::size_t size) {
    // A refusal leaves the old block allocated and still owned by the caller, who must not
    // overwrite the only pointer to it with this null. lib_error is not set here.
    if (size > kMaxBlock) return nullptr;
    return library_setup.near_realloc(block, static_cast<std::uint16_t>(size));
}

void *far_alloc(std::size_t size) {
    if (size > kMaxBlock) return nullptr;
    return library_setup.far_alloc(static_cast<std::uint16_t>(size));
}

void far_free(void *block) {
    if (block != nullptr) library_setup.far_free(block);
}

void *far_realloc(void *block, std::size_t size) {
    if (size > kMaxBlock) return nullptr;
    return library_setup.far_realloc(block, static_cast<std::uint16_t>(size));
}

void *near_alloc_zeroed(std::size_t size) {
    auto *block = static_cast<unsigned char *>(near_alloc(size));
    if (block != nullptr) {
        for (std::size_t i = 0; i < size; ++i) block[i] = 0;
    }
    return block;
}

int check_area_handle(const AreaHandle *area) {
    // The id is read through the pointer, so a non-null argument must point to readable memory.
    if (area == nullptr || area->id != AREA_ID) {
        set_error(LIB_BAD_HANDLE);
        return -1;
    }
    return 0;
}

int check_msg_handle(const MessageHandle *msg) {
    // The order matters: msg->area is followed only once msg is non-null and carries MESSAGE_ID. A
    // message whose area fails its own check is refused too.
    if (msg == nullptr || msg->id != MESSAGE_ID || check_area_handle(msg->area) != 0) {
        set_error(LIB_BAD_HANDLE);
        return -1;
    }
    return 0;
}

} // namespace tessaly
