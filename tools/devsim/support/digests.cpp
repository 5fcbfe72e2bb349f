/*
 * Streams bytes into Nettle's SHA-256 state and turns the finished state into hex; the one-shot,
 * piecewise and file digests share the same two helpers for this. Erased flash is never allocated
 * at its full size, because one shared block of 0xFF is fed again and again. Digests of wholly
 * erased regions are also kept in a map for the life of the process, guarded by a mutex, so later
 * requests for a known size skip the hashing.
 */
#include "tools/devsim/support/digests.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/unique_fd.h"
#include "tools/hostutil/hex.h"

namespace devsim {

namespace {

void add_to(sha256_ctx* ctx, const void* data, size_t size) {
    sha256_update(ctx, size, static_cast<const uint8_t*>(data));
}

// Nettle resets the state when it hands out the digest, so a second call on the same context
// without new data would give the digest of empty input.
std::string final_hex(sha256_ctx* ctx) {
    uint8_t md[SHA256_DIGEST_SIZE];
    sha256_digest(ctx, sizeof md, md);
    return hostutil::hex_encode(md, sizeof md);
}

}  // namespace

std::string sha256_hex(const void* data, size_t size) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    add_to(&ctx, data, size);
    return final_hex(&ctx);
}

namespace {

// 64 KiB of erased flash, the piece erased runs are fed in.
const std::array<unsigned char, 1 << 16>& erased_piece() {
    static const std::array<unsigned char, 1 << 16> piece = [] {
        std::array<unsigned char, 1 << 16> a;
        a.fill(0xFF);
        return a;
    }();
    return piece;
}

void add_erased_to(sha256_ctx* ctx, uint64_t size) {
    const auto& piece = erased_piece();
    for (uint64_t left = size; left > 0;) {
        // The minimum is taken in 64 bits, so a large size is not cut short before the comparison.
        // 150000 bytes go in as 65536, 65536 and 18928.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
        add_to(ctx, piece.data(), n);
        left -= n;
    }
}

}  // namespace

struct Sha256::Ctx {
    sha256_ctx state;
};

Sha256::Sha256() : ctx_(new Ctx) {
    sha256_init(&ctx_->state);
}
Sha256::~Sha256() = default;

void Sha256::add(const void* data, size_t size) {
    add_to(&ctx_->state, data, size);
}

void Sha256::add_erased(uint64_t size) {
    add_erased_to(&ctx_->state, size);
}

std::string Sha256::hex() {
    return final_hex(&ctx_->state);
}

std::string sha256_hex_erased_to(const void* data, size_t size, uint64_t region) {
    Sha256 sha;
    sha.add(data, size);
    // Both sides are unsigned, so subtracting without the test would wrap to a huge run when data
    // is longer than region.
    sha.add_erased(region > size ? region - size : 0);
    return sha.hex();
}

std::vector<std::string> sha256_hex_erased(const std::vector<uint64_t>& sizes) {
    static std::mutex mutex;
    static std::map<uint64_t, std::string> known;
    // Held through the hashing as well, so a second caller asking for the same sizes waits and
    // then finds them known.
    std::lock_guard<std::mutex> lock(mutex);
    // The set's ascending order keeps size - fed from wrapping, and it drops duplicates. Asked for
    // 8, 4, 8 with nothing known, the pass feeds 4 bytes, then 4 more.
    std::set<uint64_t> missing;
    for (const uint64_t size : sizes) {
        if (!known.count(size)) {
            missing.insert(size);
        }
    }
    // The digest's state after n erased bytes is the same for every size of
    // n or more: one pass, finished off at each size on a copy.
    sha256_ctx ctx;
    sha256_init(&ctx);
    uint64_t fed = 0;
    for (const uint64_t size : missing) {
        add_erased_to(&ctx, size - fed);
        fed = size;
        sha256_ctx copy = ctx;  // a plain struct: the copy finishes, the pass goes on
        known[size] = final_hex(&copy);
    }
    std::vector<std::string> out;
    out.reserve(sizes.size());
    for (const uint64_t size : sizes) {
        out.push_back(known[size]);
    }
    return out;
}

bool sha256_file(const std::string& path, std::string& hex) {
    // O_NOFOLLOW refuses a link in the last component alone; links in the folders above are still
    // followed. A folder opens here, but reading it fails, so it gives false too.
    const upg::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        return false;
    }
    Sha256 sha;
    // Too large for comfort on the stack, so it is allocated once per thread and reused; threads
    // hashing at the same time do not share it.
    static thread_local std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            break;
        }
        sha.add(buf.data(), static_cast<size_t>(n));
    }
    hex = sha.hex();
    return true;
}

}  // namespace devsim
