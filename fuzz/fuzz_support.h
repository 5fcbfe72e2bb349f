// Shared pieces of the fuzz targets: the invariant check, quiet logging, the
// pack in word-aligned memory (as a mapping or the shared segment gives it),
// and a fabricated device for the check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "logging/rl_log.h"

namespace fuzz {

// An invariant that does not hold is a finding like a crash: abort, which
// libFuzzer reports with the input that caused it.
#define FUZZ_REQUIRE(condition, ...)                                                     \
    do {                                                                                 \
        if (!(condition)) {                                                              \
            std::fprintf(stderr, "invariant broken: %s (%s:%d): ", #condition, __FILE__, \
                         __LINE__);                                                      \
            std::fprintf(stderr, __VA_ARGS__);                                           \
            std::fprintf(stderr, "\n");                                                  \
            std::abort();                                                                \
        }                                                                                \
    } while (0)

// The program's log lines would dominate the run: emergencies only.
inline void quiet_logging() {
    static const bool done = [] {
        rl_log_reset_level(0);
        return true;
    }();
    (void)done;
}

// The bytes in 4-byte aligned storage, exactly size bytes long as far as the
// sanitizer is concerned (the vector of words is cut to a byte vector's view).
class AlignedBytes {
  public:
    AlignedBytes(const uint8_t* data, size_t size) : bytes_(size) {
        if (size != 0) {
            std::memcpy(bytes_.data(), data, size);
        }
    }
    // std::vector<unsigned char>'s storage comes from operator new: aligned
    // for any fundamental type, so the pack starts on a word boundary.
    unsigned char* data() { return bytes_.data(); }
    const unsigned char* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    std::vector<unsigned char>& vector() { return bytes_; }

  private:
    std::vector<unsigned char> bytes_;
};

// A private folder for the files a target must write (payload files, parsed
// texts), made once per process under TMPDIR or /tmp and removed at exit.
inline const std::string& scratch_dir() {
    // The path also in plain storage: the exit handler runs after the
    // string's own destructor.
    static char path[4096];
    static const std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::snprintf(path, sizeof path, "%s/upgrader-fuzz.XXXXXX",
                      base != nullptr && *base != '\0' ? base : "/tmp");
        if (mkdtemp(path) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        });
        return std::string(path);
    }();
    return dir;
}

}  // namespace fuzz
