#include "tools/devsim/nor/nor_rules.h"

#include <algorithm>
#include <cerrno>

namespace nor {

void hold_low(uint8_t* dst, size_t n, uint8_t mask) {
    for (size_t i = 0; i < n; ++i)
        dst[i] &= mask;
}

ssize_t write_span(uint64_t offset, size_t size, uint64_t psize) {
    if (offset >= psize)
        return -ENOSPC;
    return static_cast<ssize_t>(std::min<uint64_t>(size, psize - offset));
}

size_t read_span(uint64_t offset, size_t size, uint64_t psize) {
    return offset >= psize ? 0 : static_cast<size_t>(std::min<uint64_t>(size, psize - offset));
}

Erase check_erase(uint64_t start, uint64_t length, uint64_t psize, uint64_t erase_block) {
    if (start >= psize || length > psize - start)
        return Erase::invalid;
    if (length == 0)
        return Erase::empty;
    if (start % erase_block != 0 || length % erase_block != 0)
        return Erase::invalid;
    return Erase::whole_blocks;
}

bool valid_move(uint64_t offset, uint64_t size, uint64_t erase_block, uint64_t chip_size) {
    return size != 0 && offset % erase_block == 0 && size % erase_block == 0 &&
           offset + size <= chip_size;
}

uint64_t before_bad_block(long long block, uint64_t erase_block, uint64_t offset, uint64_t n) {
    if (block < 0)
        return n;
    const uint64_t bad = static_cast<uint64_t>(block) * erase_block;
    if (bad + erase_block <= offset || bad >= offset + n)
        return n;
    return bad > offset ? bad - offset : 0;
}

size_t CutAfter::allowed(size_t want) const {
    if (limit < 0)
        return want;
    const long long left = limit - used;
    return left <= 0 ? 0 : std::min<size_t>(want, static_cast<size_t>(left));
}

}  // namespace nor
