// Shared pieces of the fuzz targets: reading parameters from the input,
// reporting a broken oracle, and the library started with counting hooks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tessaly/tessaly.h"

namespace fuzzing {

// Ends the run as a finding (libFuzzer keeps the input that caused it).
[[noreturn]] void check_failed(const char *file, int line, const char *condition, const char *format, ...);
#define FUZZ_CHECK(condition, ...) \
    do { \
        if (!(condition)) ::fuzzing::check_failed(__FILE__, __LINE__, #condition, __VA_ARGS__); \
    } while (0)

// Parameters taken from the front of an input; zeros once it runs out.
class Input {
public:
    Input(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return size_ > 0 ? (--size_, *data_++) : 0; }
    std::uint32_t u16() { return byte() | static_cast<std::uint32_t>(byte()) << 8; }
    std::string rest() { return take(size_); }
    std::string take(std::size_t n);
    // The bytes before the first separator (all when there is none), and
    // the separator dropped.
    std::string until(const std::string &separator);

private:
    const std::uint8_t *data_;
    std::size_t size_;
};

// From the area's cursor, forward by NUM_NEXT to the end and back by
// NUM_PREVIOUS to the start: every step moves the right way, and the walk
// ends within most steps forward (and as many back as it went).
void check_relative_walk(AreaHandle *area, std::uint32_t most);

// Starts the library with counting hooks; the number of blocks it holds.
void start_library();
long library_blocks();
void stop_library();

// Standard output (the purge's console lines) goes nowhere.
void silence_stdout();

} // namespace fuzzing
