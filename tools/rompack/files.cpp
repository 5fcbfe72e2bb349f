#include "tools/rompack/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "base/unique_fd.h"
#include "tools/hostutil/file.h"

namespace rompack_tool {

std::optional<std::vector<unsigned char>> read_regular_file(const std::filesystem::path& path,
                                                            uint64_t limit, std::string& why) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) {
        why = "no such file";
        return std::nullopt;
    }
    if (!std::filesystem::is_regular_file(status)) {
        why = "not a regular file";
        return std::nullopt;
    }
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) {
        why = ec.message();
        return std::nullopt;
    }
    if (size > limit) {
        why = std::to_string(size) + " bytes: above a pack's 4 GiB limit";
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> bytes(size);
    if (!in ||
        !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
        why = std::string("cannot read: ") + std::strerror(errno);
        return std::nullopt;
    }
    return bytes;
}

bool write_file_in_place(const std::filesystem::path& path, const unsigned char* data, size_t size,
                         std::string& error) {
    // The rename would put a regular file in place of a device node (as
    // root, -o /dev/null would replace the host's).
    if (!hostutil::output_place(path.string(), error)) {
        return false;
    }
    std::string tmp = path.string() + ".XXXXXX";
    upg::UniqueFd fd(mkstemp(tmp.data()));
    if (!fd) {
        error = path.string() + ": cannot create: " + std::strerror(errno);
        return false;
    }
    auto fail = [&](const char* what) {
        error = path.string() + ": " + what + ": " + std::strerror(errno);
        fd.reset();
        ::unlink(tmp.c_str());
        return false;
    };
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd.get(), data + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return fail("cannot write");
        }
        done += static_cast<size_t>(n);
    }
    if (::fchmod(fd.get(), 0644) != 0 || ::close(fd.release()) != 0) {
        return fail("cannot write");
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        return fail("cannot write");
    }
    return true;
}

// digits is a minimum that leaves out the "0x": hex(31, 4) gives "0x001f".
std::string hex(uint64_t n, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llx", digits, static_cast<unsigned long long>(n));
    return text;
}

}  // namespace rompack_tool
