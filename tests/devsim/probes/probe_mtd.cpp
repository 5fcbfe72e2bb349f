// Inside the device: erases the first blocks of an MTD partition and programs
// bytes there, as a burn does, with the kernel's MTD requests.
//   probe_mtd DEVICE BLOCKS BYTES
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4) {
        return 2;
    }
    const int fd = open(argv[1], O_RDWR);
    mtd_info_user info{};
    if (fd < 0 || ioctl(fd, MEMGETINFO, &info) != 0) {
        return 1;
    }
    erase_info_user erase{0, info.erasesize * static_cast<unsigned>(std::atoi(argv[2]))};
    const int erased = ioctl(fd, MEMERASE, &erase);
    std::vector<char> data(static_cast<size_t>(std::atol(argv[3])), 0x5a);
    const ssize_t written = write(fd, data.data(), data.size());
    std::printf("erase=%d written=%zd\n", erased, written);
    close(fd);
    return 0;
}
