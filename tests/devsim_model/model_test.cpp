// The device model's files checked against what the program expects of the
// device's kernel: each MTD request, NOR programming, the partition views and
// their relocation, the boot environment's lines, the misc requests (through
// seccomp, from a real child process), the key events, and every injected
// fault. The model is mounted on the host in a temporary directory.
#include <fcntl.h>
#include <linux/input.h>
#include <mtd/mtd-abi.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "control/misc_device.h"
#include "device_fixture.h"
#include "tools/devsim/model/misc_filter.h"

namespace {

using devsim::Profile;
using devsimtest::Device;

constexpr uint32_t kBlock = 65536;
constexpr unsigned long kRelocate = _IOW('M', 17, uint64_t);
constexpr unsigned long kRelocateProbe = _IOR('M', 18, uint32_t);

// A device file open for the length of a scope, usable where a descriptor is.
struct Fd : upg::UniqueFd {
    explicit Fd(const std::string& path, int flags = O_RDWR)
        : upg::UniqueFd(open(path.c_str(), flags)) {}
    operator int() const { return get(); }
};

// ioctl result as 0 or the errno it failed with.
int req_errno(int fd, unsigned long request, void* arg) {
    return ioctl(fd, request, arg) == 0 ? 0 : errno;
}

int erase(int fd, uint32_t start, uint32_t length) {
    erase_info_user e{start, length};
    return req_errno(fd, MEMERASE, &e);
}

std::vector<uint8_t> pread_all(int fd, size_t n, off_t off) {
    std::vector<uint8_t> buf(n);
    const ssize_t got = pread(fd, buf.data(), n, off);
    buf.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return buf;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<devsim::Event> events_of(Device& d, const std::string& kind) {
    std::vector<devsim::Event> out;
    for (auto& e : d.timeline().events()) {
        if (e.kind == kind)
            out.push_back(e);
    }
    return out;
}

// ------------------------------------------------------------------ MTD

TEST(DevsimMtd, GetInfoAnswersNorTypeSizeAndEraseSizePerPartition) {
    START_DEVICE(d, Profile{});
    for (int i = 0; i < 10; ++i) {
        Fd fd(d.path("mtd" + std::to_string(i)));
        ASSERT_GE(fd, 0) << i;
        mtd_info_user info{};
        ASSERT_EQ(req_errno(fd, MEMGETINFO, &info), 0) << i;
        const auto r = d.profile().partitions[i];
        EXPECT_EQ(info.type, MTD_NORFLASH);
        EXPECT_EQ(info.flags, static_cast<uint32_t>(MTD_CAP_NORFLASH));
        EXPECT_EQ(info.size, r.end - r.start) << i;
        EXPECT_EQ(info.erasesize, kBlock);
        EXPECT_EQ(info.writesize, 1u);
    }
}

TEST(DevsimMtd, EraseTakesWholeAlignedBlocksInsideThePartitionOnly) {
    START_DEVICE(d, Profile{});
    Fd fd(d.path("mtd2"));  // 4 MiB
    const uint32_t size = 4u << 20;
    struct Case {
        uint32_t start, length;
        int error;
    } cases[] = {
        {0, kBlock, 0},
        {kBlock, 2 * kBlock, 0},
        {size - kBlock, kBlock, 0},
        {0, 0, 0},                     // an empty request is done, as in the MTD core
        {kBlock / 2, kBlock, EINVAL},  // misaligned start
        {0, kBlock + 1, EINVAL},       // part of a block
        {0, kBlock / 2, EINVAL},
        {size, kBlock, EINVAL},  // past the end
        {size - kBlock, 2 * kBlock, EINVAL},
        {0xFFFF0000u, 0x20000, EINVAL},  // wraps around
    };
    for (const auto& c : cases) {
        EXPECT_EQ(erase(fd, c.start, c.length), c.error) << std::hex << c.start << " " << c.length;
    }
    EXPECT_EQ(d.model().stats(2).erased_blocks, 4u);
    EXPECT_EQ(events_of(d, "erase").size(), 3u);

    // As the MTD char device: changing requests need a descriptor open for writing.
    Fd ro(d.path("mtd2"), O_RDONLY);
    EXPECT_EQ(erase(ro, 0, kBlock), EPERM);
    struct {
        uint32_t offset, size;
    } rec{0x7F0000, kBlock};
    EXPECT_EQ(req_errno(ro, kRelocate, &rec), EPERM);
    mtd_info_user info{};
    EXPECT_EQ(req_errno(ro, MEMGETINFO, &info), 0);
}

TEST(DevsimMtd, WritesProgramNorStyleAndCountViolations) {
    START_DEVICE(d, Profile{});
    Fd fd(d.path("mtd5"));
    ASSERT_EQ(erase(fd, 0, kBlock), 0);
    EXPECT_EQ(pread_all(fd, 4, 0), std::vector<uint8_t>(4, 0xFF));

    const uint8_t a[4] = {0xF0, 0xF0, 0xFF, 0x12};
    const uint8_t b[4] = {0x0F, 0xF0, 0x00, 0x12};
    ASSERT_EQ(pwrite(fd, a, 4, 0), 4);  // over erased bits: clean
    EXPECT_EQ(d.model().stats(5).nor_violations, 0u);
    ASSERT_EQ(pwrite(fd, b, 4, 0), 4);  // byte 0 asks 0->1: a violation; the rest only clears bits
    EXPECT_EQ(pread_all(fd, 4, 0), (std::vector<uint8_t>{0x00, 0xF0, 0x00, 0x12}));
    ASSERT_EQ(pwrite(fd, a, 4, 0), 4);  // bytes 0, 2 ask for set bits again
    EXPECT_EQ(pread_all(fd, 4, 0), (std::vector<uint8_t>{0x00, 0xF0, 0x00, 0x12}));

    const auto st = d.model().stats(5);
    EXPECT_EQ(st.nor_violations, 3u);
    EXPECT_EQ(st.written_bytes, 12u);
    EXPECT_EQ(st.erased_blocks, 1u);

    // Erasing brings the bits back.
    ASSERT_EQ(erase(fd, 0, kBlock), 0);
    ASSERT_EQ(pwrite(fd, a, 4, 0), 4);
    EXPECT_EQ(pread_all(fd, 4, 0), std::vector<uint8_t>(a, a + 4));
    EXPECT_EQ(d.model().stats(5).nor_violations, 3u);
}

TEST(DevsimMtd, ViolationsAreCountedPerByteAcrossLongWrites) {
    START_DEVICE(d, Profile{});
    Fd fd(d.path("mtd4"));
    std::vector<uint8_t> zeros(3 * kBlock + 7, 0x00), ones(zeros.size(), 0xFF);
    ASSERT_EQ(write(fd, zeros.data(), zeros.size()),
              static_cast<ssize_t>(zeros.size()));  // erased flash: clean
    ASSERT_EQ(pwrite(fd, ones.data(), ones.size(), 0), static_cast<ssize_t>(ones.size()));
    EXPECT_EQ(d.model().stats(4).nor_violations, ones.size());
    EXPECT_EQ(pread_all(fd, 16, 100), std::vector<uint8_t>(16, 0));
}

TEST(DevsimMtd, TimelineFoldsSmallWritesOfOneOpenIntoOneEventPerBlock) {
    START_DEVICE(d, Profile{});
    {
        Fd fd(d.path("mtd6"));
        std::vector<uint8_t> piece(4096, 0x5A);
        for (int i = 0; i < 32; ++i)
            ASSERT_EQ(write(fd, piece.data(), piece.size()), 4096);  // blocks 0 and 1
        std::vector<uint8_t> big(2 * kBlock, 0xA5);
        ASSERT_EQ(write(fd, big.data(), big.size()),
                  static_cast<ssize_t>(big.size()));  // one call, one event
    }
    const auto writes = events_of(d, "write");
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].fields["offset"], 0u);
    EXPECT_EQ(writes[0].fields["bytes"], kBlock);
    EXPECT_EQ(writes[1].fields["offset"], kBlock);
    EXPECT_EQ(writes[1].fields["bytes"], kBlock);
    EXPECT_EQ(writes[2].fields["bytes"], 2 * kBlock);
    EXPECT_EQ(writes[2].fields["partition"], 6);
    EXPECT_EQ(writes[2].fields["nor_violations"], 0u);
    EXPECT_EQ(d.model().stats(6).written_bytes, 4 * kBlock);
}

TEST(DevsimMtd, ReadsAndWritesStopAtTheRegionEndAsTheCharDeviceDoes) {
    START_DEVICE(d, Profile{});
    Fd fd(d.path("mtd3"));  // one block
    std::vector<uint8_t> data(100, 0x11);
    EXPECT_EQ(pwrite(fd, data.data(), data.size(), kBlock - 40), 40);  // cut short
    errno = 0;
    EXPECT_EQ(pwrite(fd, data.data(), data.size(), kBlock), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(pread_all(fd, 100, kBlock - 40).size(), 40u);
    EXPECT_EQ(pread_all(fd, 100, kBlock).size(), 0u);
    // Reading the whole partition through the block device with a shell tool.
    ASSERT_EQ(shell("cat " + d.path("mtdblock/3") + " > " + d.dir() + "/copy"), 0);
    const auto copy = read_text(d.dir() + "/copy");
    ASSERT_EQ(copy.size(), kBlock);
    EXPECT_EQ(copy.substr(kBlock - 40), std::string(40, '\x11'));
    EXPECT_EQ(static_cast<uint8_t>(copy[0]), 0xFF);
}

TEST(DevsimMtd, BlockDeviceWritesReplaceBytes) {
    START_DEVICE(d, Profile{});
    Fd blk(d.path("mtdblock/4"));
    std::vector<uint8_t> zeros(kBlock, 0), ones(kBlock, 0xFF);
    ASSERT_EQ(pwrite(blk, zeros.data(), kBlock, 0), static_cast<ssize_t>(kBlock));
    ASSERT_EQ(pwrite(blk, ones.data(), kBlock, 0), static_cast<ssize_t>(kBlock));
    Fd mtd(d.path("mtd4"), O_RDONLY);
    EXPECT_EQ(pread_all(mtd, 8, 0), std::vector<uint8_t>(8, 0xFF));
    EXPECT_EQ(d.model().stats(4).nor_violations, 0u);
    EXPECT_EQ(d.model().partition_bytes(4).size(), 512u * 1024);
}

TEST(DevsimMtd, RelocationProbeAnswersByTheProfile) {
    for (const bool supported : {true, false}) {
        Profile p;
        p.relocation_supported = supported;
        START_DEVICE(d, p);
        Fd fd(d.path("mtd0"));
        EXPECT_EQ(req_errno(fd, kRelocateProbe, nullptr), supported ? 0 : EINVAL);
        struct {
            uint32_t offset, size;
        } rec{0x7F0000, kBlock};
        EXPECT_EQ(req_errno(fd, kRelocate, &rec), supported ? 0 : EINVAL);
    }
}

TEST(DevsimMtd, RelocationMovesTheViewsWhenTheRegionFitsAndRefusesOtherwise) {
    START_DEVICE(d, Profile{});
    Fd fd(d.path("mtd4"));
    struct Case {
        uint32_t offset, size;
        int error;
    } refused[] = {
        {0x7F8000, kBlock, EINVAL},      // not on a block boundary
        {0x7F0000, kBlock / 2, EINVAL},  // part of a block
        {0x7F0000, 0, EINVAL},           // empty
        {0x7F0000, 2 * kBlock, EINVAL},  // past the flash
        {0xFFFF0000u, 2 * kBlock, EINVAL},
    };
    struct {
        uint32_t offset, size;
    } rec{};
    for (const auto& c : refused) {
        rec = {c.offset, c.size};
        EXPECT_EQ(req_errno(fd, kRelocate, &rec), c.error) << std::hex << c.offset << " " << c.size;
    }
    EXPECT_EQ(d.model().stats(4).region, (devsim::Region{0x5B0000, 0x630000}));

    // Move partition 4 onto the last two blocks: the open descriptor, a new
    // one and the block device all see the new region.
    rec = {0x7E0000, 2 * kBlock};
    ASSERT_EQ(req_errno(fd, kRelocate, &rec), 0);
    mtd_info_user info{};
    ASSERT_EQ(req_errno(fd, MEMGETINFO, &info), 0);
    EXPECT_EQ(info.size, 2 * kBlock);
    ASSERT_EQ(erase(fd, 0, kBlock), 0);
    const uint8_t mark[4] = {1, 2, 3, 4};
    ASSERT_EQ(pwrite(fd, mark, 4, 0), 4);
    Fd blk(d.path("mtdblock/4"), O_RDONLY);
    EXPECT_EQ(pread_all(blk, 4, 0), std::vector<uint8_t>(mark, mark + 4));
    const auto bytes9 = d.model().partition_bytes(9);  // partition 9 starts at 0x7F0000: untouched
    EXPECT_EQ(bytes9[0], 0xFF);
    EXPECT_EQ(d.model().stats(4).region, (devsim::Region{0x7E0000, 0x800000}));
    bool env_moved = false;
    for (const auto& [name, value] : d.model().env())
        env_moved |= name == "mtd4" && value == "0x907e0000,0x90800000";
    EXPECT_TRUE(env_moved);
    EXPECT_EQ(events_of(d, "relocate").size(), 1u);
}

TEST(DevsimMtd, PartitionImagesSeedANewFlashOnly) {
    const testsupport::TempDir temp("devsim-image");
    const std::string dir = temp.path.string();
    std::ofstream(dir + "/kernel.bin") << "KERNEL";
    std::ofstream(dir + "/big.bin") << std::string(kBlock + 1, 'x');
    Profile p;
    p.partition_images[1] = dir + "/kernel.bin";
    {
        START_DEVICE(d, p);
        const auto bytes = d.model().partition_bytes(1);
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 6), "KERNEL");
        EXPECT_EQ(bytes[6], 0xFF);
        EXPECT_EQ(d.model().partition_bytes(0)[0], 0xFF);
    }
    p.partition_images[9] = dir + "/big.bin";  // one byte more than partition 9 holds
    devsim::Timeline timeline;
    devsim::DeviceModel model(p, timeline);
    std::string error;
    EXPECT_FALSE(model.open_state(dir + "/state", error));
    EXPECT_NE(error.find("big.bin"), std::string::npos) << error;
}

// ------------------------------------------------------------------ environment

TEST(DevsimEnv, ReadsOneNameValueLinePerVariableWithTheMapInMtdLines) {
    START_DEVICE(d, Profile{});
    const std::string text = read_text(d.path("env"));
    EXPECT_NE(text.find("SW_OEM 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Mtd2Version 52.0.5.210\n"), std::string::npos);
    EXPECT_NE(text.find("mtd0 0x90000000,0x90020000\n"), std::string::npos);
    EXPECT_NE(text.find("mtd3 0x905a0000,0x905b0000\n"), std::string::npos);
    EXPECT_NE(text.find("mtd9 0x907f0000,0x90800000\n"), std::string::npos);
    // Every line is "name value".
    std::istringstream in(text);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        EXPECT_NE(line.find(' '), std::string::npos) << line;
    }
    EXPECT_EQ(lines, 15);
    EXPECT_EQ(text.back(), '\n');
}

TEST(DevsimEnv, ShellRedirectionsSetAndClearWithoutTruncating) {
    START_DEVICE(d, Profile{});
    const std::string env = d.path("env");
    // The program's own command form: echo "NAME VALUE" >/proc/avalanche/env
    ASSERT_EQ(shell("echo \"SW_OEM 7\" >" + env + " "), 0);
    ASSERT_EQ(shell("echo \"NEW_ONE a b\" >" + env), 0);
    ASSERT_EQ(shell("echo \"MID_VERSION\" >" + env), 0);
    ASSERT_EQ(shell("printf 'A 1\\nB 2\\nC 3' >" + env),
              0);  // several lines, the last without its end
    const std::string text = read_text(env);
    EXPECT_NE(text.find("SW_OEM 7\n"), std::string::npos) << text;
    EXPECT_NE(text.find("NEW_ONE a b\n"), std::string::npos);
    EXPECT_EQ(text.find("MID_VERSION"), std::string::npos);
    EXPECT_NE(text.find("A 1\nB 2\nC 3\n"), std::string::npos) << text;  // C 3 counted at close
    EXPECT_NE(text.find("SW_protect 0\n"), std::string::npos);           // untouched by the O_TRUNC
    EXPECT_NE(text.find("mtd5 "), std::string::npos);
    const auto sets = events_of(d, "env");
    ASSERT_GE(sets.size(), 3u);
    EXPECT_EQ(sets[0].fields["name"], "SW_OEM");
    EXPECT_EQ(sets[0].fields["value"], "7");
    EXPECT_EQ(sets[2].fields["cleared"], true);
}

TEST(DevsimEnv, RefusedWritesFailTheShellCommandAndChangeNothing) {
    Profile p;
    p.env_write_refused = true;
    START_DEVICE(d, p);
    const std::string before = read_text(d.path("env"));
    EXPECT_NE(shell("echo \"SW_OEM 7\" >" + d.path("env") + " 2>/dev/null"), 0);
    EXPECT_EQ(read_text(d.path("env")), before);
}

TEST(DevsimEnv, FlashEnvironmentAndMovesLastAcrossRestarts) {
    const testsupport::TempDir temp("devsim-restart");
    const std::string dir = temp.path.string();
    {
        Device d(Profile{}, dir);
        ASSERT_TRUE(d.ok()) << d.error();
        ASSERT_EQ(shell("echo \"SW_OEM 9\" >" + d.path("env")), 0);
        Fd fd(d.path("mtd7"));
        const uint8_t v[2] = {0x42, 0x24};
        ASSERT_EQ(pwrite(fd, v, 2, 10), 2);
        struct {
            uint32_t offset, size;
        } rec{0x7D0000, kBlock};
        ASSERT_EQ(req_errno(fd, kRelocate, &rec), 0);  // mtd7 over the start of mtd8
    }
    {
        Device d(Profile{}, dir);
        ASSERT_TRUE(d.ok()) << d.error();
        EXPECT_NE(read_text(d.path("env")).find("SW_OEM 9\n"), std::string::npos);
        EXPECT_EQ(d.model().stats(7).region, (devsim::Region{0x7D0000, 0x7E0000}));
        const auto bytes8 = d.model().partition_bytes(8);
        Fd fd(d.path("mtd7"), O_RDONLY);
        EXPECT_EQ(pread_all(fd, 2, 10), (std::vector<uint8_t>{0xFF, 0xFF}));  // the new region
        EXPECT_EQ(d.model().stats(7).written_bytes, 0u);  // counters are per run
    }
}

// ------------------------------------------------------------------ misc device

// Runs body in a child with the misc filter installed, the parent supervising;
// returns the child's exit status.
template <class Body>
int run_filtered(Device& d, Body body) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    // Built before the fork: the model's threads run, and the child may not
    // allocate (an allocator lock held by one of them at the fork stays held).
    devsim::MiscFilter filter;
    EXPECT_TRUE(devsim::prepare_misc_filter(filter));
    const pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        if (!devsim::install_prepared_misc_filter(filter, sv[1]))
            _exit(100);
        close(sv[1]);
        _exit(body());
    }
    close(sv[1]);
    std::string error;
    EXPECT_TRUE(d.model().supervise(sv[0], error)) << error;
    close(sv[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The program's own calls: open, one request with the value, close.
int misc_request(const std::string& path, unsigned long request, uint32_t value) {
    const int fd = open(path.c_str(), O_RDWR);
    if (fd < 0)
        return 200;
    const int r = ioctl(fd, request, value);
    const int e = errno;
    close(fd);
    return r == 0 ? 0 : (e == EIO ? 1 : 2);
}

TEST(DevsimMisc, WatchdogAndLedRequestsAreRecordedWithTheirValues) {
    START_DEVICE(d, Profile{});
    const std::string misc = d.path("misc0");
    const int status = run_filtered(d, [&] {
        int bad = 0;
        bad += misc_request(misc, MISC_IOCS_WATCHDOG, 0) != 0;
        for (uint32_t v : {1u, 3u, 1u, 3u})
            bad += misc_request(misc, MISC_IOCS_LED, v) != 0;
        // A request number held in an int (sign-extended) is caught as well.
        const int as_int = static_cast<int>(MISC_IOCS_WATCHDOG);
        const int fd = open(misc.c_str(), O_RDWR);
        bad += ioctl(fd, as_int, 1) != 0;
        close(fd);
        // The same number on another file is the kernel's business.
        const int null_fd = open("/dev/null", O_RDWR);
        bad += ioctl(null_fd, MISC_IOCS_LED, 5) == 0;
        close(null_fd);
        return bad;
    });
    EXPECT_EQ(status, 0);
    const auto wd = events_of(d, "watchdog");
    ASSERT_EQ(wd.size(), 2u);
    EXPECT_EQ(wd[0].fields["value"], 0u);
    EXPECT_EQ(wd[1].fields["value"], 1u);
    EXPECT_EQ(wd[0].fields["refused"], false);
    const auto led = events_of(d, "led");
    ASSERT_EQ(led.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(led[i].fields["value"], i % 2 == 0 ? 1u : 3u);
    EXPECT_LE(wd[0].t, led[0].t);
}

TEST(DevsimMisc, OneDeviceServesSeveralFilteredProcessTrees) {
    Profile p;
    p.watchdog_refuse = 1;               // counted over the device's whole life
    p.keys = {{3600.0, EV_KEY, 35, 1}};  // never due here: a key read stays held
    START_DEVICE(d, p);
    const std::string misc = d.path("misc0"), event0 = d.path("event0");
    EXPECT_EQ(run_filtered(d, [&] { return misc_request(misc, MISC_IOCS_WATCHDOG, 0); }), 1);
    EXPECT_EQ(run_filtered(d, [&] { return misc_request(misc, MISC_IOCS_WATCHDOG, 1); }), 0);

    // Two trees at once. The first is answered, then waits in a key read the
    // device holds; a signal ends that read and it asks again.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    devsim::MiscFilter filter;
    ASSERT_TRUE(devsim::prepare_misc_filter(filter));
    const pid_t first = fork();
    if (first == 0) {
        if (!devsim::install_prepared_misc_filter(filter, sv[1]))
            _exit(100);
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        sigaction(SIGUSR1, &sa, nullptr);
        int bad = misc_request(misc, MISC_IOCS_WATCHDOG, 2) != 0;
        const int fd = open(event0.c_str(), O_RDONLY);
        input_event ev{};
        bad += !(read(fd, &ev, sizeof ev) == -1 && errno == EINTR);
        close(fd);
        bad += misc_request(misc, MISC_IOCS_LED, 3) != 0;
        _exit(bad);
    }
    close(sv[1]);
    std::string error;
    ASSERT_TRUE(d.model().supervise(sv[0], error)) << error;
    close(sv[0]);
    WAIT_KEY_READS(d, 1);
    // The second tree is answered while the first one's read is held, and
    // ends; the first is still waiting.
    EXPECT_EQ(run_filtered(d, [&] { return misc_request(misc, MISC_IOCS_LED, 1); }), 0);
    EXPECT_EQ(d.model().waiting_key_reads(), 1u);
    int status = 0;
    EXPECT_EQ(waitpid(first, &status, WNOHANG), 0);
    // Its listener outlives the other tree's: its next request is answered.
    kill(first, SIGUSR1);
    ASSERT_EQ(waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto led = events_of(d, "led");
    ASSERT_EQ(led.size(), 2u);
    EXPECT_EQ(led[0].fields["value"], 1u);
    EXPECT_EQ(led[1].fields["value"], 3u);
    EXPECT_EQ(events_of(d, "watchdog").size(), 3u);
}

TEST(DevsimMisc, RequestsAreRefusedAsTheProfileSays) {
    struct Case {
        int watchdog_refuse, led_refuse;
        int expect;  // bit per request: watchdog, watchdog, led, led; set = refused
    } cases[] = {{0, 0, 0b0000}, {1, 0, 0b1000}, {-1, 0, 0b1100}, {0, 1, 0b0010}, {-1, -1, 0b1111}};
    for (const auto& c : cases) {
        Profile p;
        p.watchdog_refuse = c.watchdog_refuse;
        p.led_refuse = c.led_refuse;
        START_DEVICE(d, p);
        const std::string misc = d.path("misc0");
        const int status = run_filtered(d, [&] {
            int bits = 0;
            bits |= (misc_request(misc, MISC_IOCS_WATCHDOG, 0) == 1) << 3;
            bits |= (misc_request(misc, MISC_IOCS_WATCHDOG, 1) == 1) << 2;
            bits |= (misc_request(misc, MISC_IOCS_LED, 1) == 1) << 1;
            bits |= (misc_request(misc, MISC_IOCS_LED, 3) == 1) << 0;
            return bits;
        });
        EXPECT_EQ(status, c.expect) << c.watchdog_refuse << " " << c.led_refuse;
        const auto wd = events_of(d, "watchdog");
        ASSERT_EQ(wd.size(), 2u);
        EXPECT_EQ(wd[0].fields["refused"], (c.expect & 8) != 0);
    }
}

TEST(DevsimMisc, MissingDevicesCannotBeOpened) {
    Profile p;
    p.misc_missing = true;
    p.input_missing = true;
    START_DEVICE(d, p);
    errno = 0;
    EXPECT_LT(open(d.path("misc0").c_str(), O_RDWR), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_LT(open(d.path("event0").c_str(), O_RDWR), 0);
    EXPECT_GE(Fd(d.path("mtd0")), 0);
}

// ------------------------------------------------------------------ keys

long long stamp_us(const input_event& ev) {
    return static_cast<long long>(ev.time.tv_sec) * 1000000 + ev.time.tv_usec;
}

TEST(DevsimInput, ScriptedEventsArriveInTheNativeLayoutAtTheirTimes) {
    Profile p;
    p.keys = {{0.3, EV_KEY, 35, 1}, {0.3, EV_KEY, 35, 0}, {0.6, EV_KEY, 28, 2}};
    START_DEVICE(d, p);
    Fd fd(d.path("event0"));
    Fd late(d.path("event0"), O_RDONLY);  // read only once everything is due
    ASSERT_GE(fd, 0);
    input_event ev[4];
    // One whole event per read, as the program reads.
    ASSERT_EQ(read(fd, ev, sizeof ev[0]), static_cast<ssize_t>(sizeof ev[0]));
    EXPECT_GE(d.timeline().now(), 0.3);
    EXPECT_EQ(ev[0].type, EV_KEY);
    EXPECT_EQ(ev[0].code, 35);
    EXPECT_EQ(ev[0].value, 1);
    ASSERT_EQ(read(fd, ev + 1, sizeof ev[0]), static_cast<ssize_t>(sizeof ev[0]));
    EXPECT_EQ(ev[1].value, 0);
    // A larger buffer takes what is due: here the one remaining event.
    ASSERT_EQ(read(fd, ev + 2, 2 * sizeof ev[0]), static_cast<ssize_t>(sizeof ev[0]));
    EXPECT_GE(d.timeline().now(), 0.6);
    EXPECT_EQ(ev[2].code, 28);
    EXPECT_EQ(ev[2].value, 2);
    // Stamped from the script, not from when the reply went out.
    EXPECT_EQ(stamp_us(ev[1]), stamp_us(ev[0]));
    EXPECT_EQ(stamp_us(ev[2]) - stamp_us(ev[0]), 300000);
    // Each reader has its own place in the script: the other one, opened as
    // early, takes all three now in one read, stamped alike.
    input_event all[4];
    ASSERT_EQ(read(late, all, sizeof all), static_cast<ssize_t>(3 * sizeof all[0]));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(all[i].code, ev[i].code) << i;
        EXPECT_EQ(all[i].value, ev[i].value) << i;
        EXPECT_EQ(stamp_us(all[i]), stamp_us(ev[i])) << i;
    }
    const auto keys = events_of(d, "key");
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0].fields["readers"], 2u);
    // Too small a buffer, and a non-blocking read with nothing due.
    EXPECT_EQ(read(fd, ev, sizeof ev[0] - 1), -1);
    EXPECT_EQ(errno, EINVAL);
    Fd nb(d.path("event0"), O_RDONLY | O_NONBLOCK);
    EXPECT_EQ(read(nb, ev, sizeof ev[0]), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST(DevsimInput, BlockedReadersDoNotStopTheOtherDeviceFiles) {
    Profile p;
    p.keys = {{3600.0, EV_KEY, 35, 1}};  // never due here
    START_DEVICE(d, p);
    std::atomic<int> answered{0}, released{0};
    std::vector<std::jthread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            Fd fd(d.path("event0"), O_RDONLY);
            input_event ev{};
            errno = 0;
            const ssize_t n = read(fd, &ev, sizeof ev);
            ++(n > 0 ? answered : released);
            EXPECT_EQ(errno, n < 0 ? EINTR : 0);
        });
    }
    WAIT_KEY_READS(d, 3);
    // While the three reads are held, the flash and the environment answer.
    Fd mtd(d.path("mtd1"));
    mtd_info_user info{};
    EXPECT_EQ(req_errno(mtd, MEMGETINFO, &info), 0);
    EXPECT_NE(read_text(d.path("env")).find("SW_OEM"), std::string::npos);
    EXPECT_EQ(d.model().waiting_key_reads(), 3u);
    EXPECT_EQ(answered + released, 0);
    // Stopping the device releases every one of them, with nothing read.
    d.model().stop();
    readers.clear();
    EXPECT_EQ(released, 3);
    EXPECT_EQ(answered, 0);
}

TEST(DevsimInput, AKilledReaderLeavesTheServerWorking) {
    Profile p;
    p.keys = {{3600.0, EV_KEY, 35, 1}};
    START_DEVICE(d, p);
    const std::string event0 = d.path("event0");  // the child of fork() must not allocate
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(event0.c_str(), O_RDONLY);
        input_event ev{};
        _exit(read(fd, &ev, sizeof ev) > 0 ? 0 : 1);
    }
    WAIT_KEY_READS(d, 1);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    // The kernel holds a killed reader until its request is answered: by
    // now the model has withdrawn it, and nothing is left to reply to.
    EXPECT_EQ(d.model().waiting_key_reads(), 0u);
    EXPECT_NE(read_text(d.path("env")).find("SW_OEM"), std::string::npos);
    // A reader still waiting when the device stops is released.
    std::jthread waiting([&] {
        Fd fd(event0, O_RDONLY);
        input_event ev{};
        EXPECT_EQ(read(fd, &ev, sizeof ev), -1);
        EXPECT_EQ(errno, EINTR);
    });
    WAIT_KEY_READS(d, 1);
    d.model().stop();
    waiting.join();
    EXPECT_EQ(d.model().waiting_key_reads(), 0u);
}

// ------------------------------------------------------------------ faults

TEST(DevsimFaults, EraseAndWriteFailAtTheGivenBlock) {
    Profile p;
    p.erase_fail_partition = 2;
    p.erase_fail_block = 1;
    p.write_fail_partition = 6;
    p.write_fail_block = 2;
    START_DEVICE(d, p);
    Fd two(d.path("mtd2"));
    EXPECT_EQ(erase(two, 0, kBlock), 0);
    EXPECT_EQ(erase(two, kBlock, kBlock), EIO);
    EXPECT_EQ(erase(two, 2 * kBlock, kBlock), 0);
    EXPECT_EQ(erase(two, 0, 3 * kBlock), EIO);  // the blocks before the bad one are erased
    EXPECT_EQ(d.model().stats(2).erased_blocks, 3u);

    Fd six(d.path("mtd6"));
    std::vector<uint8_t> data(kBlock, 0x00);
    EXPECT_EQ(pwrite(six, data.data(), kBlock, 0), static_cast<ssize_t>(kBlock));
    EXPECT_EQ(pwrite(six, data.data(), kBlock, 2 * kBlock), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(pwrite(six, data.data(), kBlock, 3 * kBlock), static_cast<ssize_t>(kBlock));
    // A write running into the bad block programs what lies before it.
    EXPECT_EQ(pwrite(six, data.data(), kBlock, 2 * kBlock - 16), -1);
    const auto bytes = d.model().partition_bytes(6);
    EXPECT_EQ(bytes[2 * kBlock - 16], 0x00);
    EXPECT_EQ(bytes[2 * kBlock], 0xFF);
    EXPECT_EQ(d.model().stats(6).written_bytes, 2 * kBlock + 16);
}

TEST(DevsimFaults, ACorruptBlockTakesWritesButKeepsTheLowestBitOfEachByteAtZero) {
    Profile p;
    p.write_corrupt_partition = 2;
    p.write_corrupt_block = 1;
    START_DEVICE(d, p);
    Fd two(d.path("mtd2"));
    // Three blocks of 0xFF bytes written from the middle of block 0 to the
    // middle of block 2: all reported written, only block 1's bytes held.
    std::vector<uint8_t> data(2 * kBlock, 0xFF);
    data[0] = 0x5A;
    EXPECT_EQ(pwrite(two, data.data(), data.size(), kBlock / 2), static_cast<ssize_t>(2 * kBlock));
    const auto bytes = d.model().partition_bytes(2);
    EXPECT_EQ(bytes[kBlock / 2], 0x5A);
    EXPECT_EQ(bytes[kBlock - 1], 0xFF);
    EXPECT_EQ(bytes[kBlock], 0xFE);
    EXPECT_EQ(bytes[2 * kBlock - 1], 0xFE);
    EXPECT_EQ(bytes[2 * kBlock], 0xFF);
    EXPECT_EQ(d.model().stats(2).written_bytes, 2 * kBlock);
    EXPECT_EQ(d.model().stats(2).nor_violations, 0u);
    // What is read back is what the chip holds.
    EXPECT_EQ(pread_all(two, 4, kBlock), std::vector<uint8_t>(4, 0xFE));
    const auto corrupted = events_of(d, "write_corrupted");
    ASSERT_EQ(corrupted.size(), 1u);
    EXPECT_EQ(corrupted[0].fields["offset"], kBlock);
    EXPECT_EQ(corrupted[0].fields["bytes"], kBlock);
    // Other partitions are not affected.
    Fd six(d.path("mtd6"));
    EXPECT_EQ(pwrite(six, data.data(), kBlock, kBlock), static_cast<ssize_t>(kBlock));
    EXPECT_EQ(d.model().partition_bytes(6)[kBlock + 1], 0xFF);
}

TEST(DevsimMtd, ReadRequestsAndBytesAreCountedPerPartition) {
    START_DEVICE(d, Profile{});
    Fd two(d.path("mtd2"));
    EXPECT_EQ(pread_all(two, 4096, 0).size(), 4096u);
    EXPECT_EQ(pread_all(two, 100, 8192).size(), 100u);
    const auto st = d.model().stats(2);
    EXPECT_EQ(st.read_requests, 2u);
    EXPECT_EQ(st.read_bytes, 4096u + 100u);
    EXPECT_EQ(d.model().stats(1).read_requests, 0u);
}

TEST(DevsimFaults, PowerCutAfterBytesKeepsExactlyWhatWasWritten) {
    Profile p;
    p.power_cut_after_bytes = 100000;
    START_DEVICE(d, p);
    std::atomic<int> cuts{0};
    d.model().set_power_cut_handler([&] { ++cuts; });
    std::jthread reader([&] {  // a key reader waiting at the cut is answered too
        Fd ev(d.path("event0"), O_RDONLY);
        input_event e{};
        EXPECT_EQ(read(ev, &e, sizeof e), -1);
        EXPECT_EQ(errno, EIO);
    });
    WAIT_KEY_READS(d, 1);
    Fd fd(d.path("mtd2"));
    std::vector<uint8_t> data(kBlock, 0x00);
    ASSERT_EQ(write(fd, data.data(), kBlock), static_cast<ssize_t>(kBlock));
    EXPECT_EQ(write(fd, data.data(), kBlock), -1);
    EXPECT_EQ(errno, EIO);
    // Everything is refused after the cut.
    EXPECT_EQ(write(fd, data.data(), 1), -1);
    EXPECT_EQ(read(fd, data.data(), 1), -1);
    mtd_info_user info{};
    EXPECT_EQ(req_errno(fd, MEMGETINFO, &info), EIO);
    EXPECT_LT(open(d.path("env").c_str(), O_RDONLY), 0);
    reader.join();
    d.model().stop();
    EXPECT_EQ(cuts, 1);
    const auto bytes = d.model().partition_bytes(2);
    EXPECT_EQ(bytes[99999], 0x00);
    EXPECT_EQ(bytes[100000], 0xFF);
    EXPECT_EQ(d.model().stats(2).written_bytes, 100000u);
    ASSERT_EQ(events_of(d, "power_cut").size(), 1u);
}

TEST(DevsimFaults, PowerCutAndBadBlockTakeWhicheverComesFirst) {
    struct Case {
        long long cut_bytes;
        int bad_block;
        uint64_t written;
        bool cut;
    } cases[] = {{100000, 2, 100000, true}, {200000, 1, kBlock, false}, {kBlock, 1, kBlock, false}};
    for (const auto& c : cases) {
        Profile p;
        p.power_cut_after_bytes = c.cut_bytes;
        p.write_fail_partition = 2;
        p.write_fail_block = c.bad_block;
        START_DEVICE(d, p);
        std::atomic<int> cuts{0};
        d.model().set_power_cut_handler([&] { ++cuts; });
        Fd fd(d.path("mtd2"));
        std::vector<uint8_t> data(3 * kBlock, 0x00);
        EXPECT_EQ(write(fd, data.data(), data.size()), -1);
        EXPECT_EQ(errno, EIO);
        d.model().stop();
        EXPECT_EQ(d.model().stats(2).written_bytes, c.written) << c.cut_bytes;
        EXPECT_EQ(cuts, c.cut ? 1 : 0) << c.cut_bytes;
        EXPECT_EQ(events_of(d, "write_failed").size(), c.cut ? 0u : 1u);
    }
}

TEST(DevsimFaults, PowerCutAfterBlocksStopsErasing) {
    Profile p;
    p.power_cut_after_blocks = 3;
    START_DEVICE(d, p);
    std::atomic<int> cuts{0};
    d.model().set_power_cut_handler([&] { ++cuts; });
    Fd fd(d.path("mtd1"));
    std::vector<uint8_t> zeros(4 * kBlock, 0);
    ASSERT_EQ(write(fd, zeros.data(), zeros.size()), static_cast<ssize_t>(zeros.size()));
    EXPECT_EQ(erase(fd, 0, 2 * kBlock), 0);
    EXPECT_EQ(erase(fd, 2 * kBlock, 2 * kBlock), EIO);  // the third block is the last
    d.model().stop();
    EXPECT_EQ(cuts, 1);
    const auto bytes = d.model().partition_bytes(1);
    EXPECT_EQ(bytes[2 * kBlock], 0xFF);
    EXPECT_EQ(bytes[3 * kBlock], 0x00);
    EXPECT_EQ(d.model().stats(1).erased_blocks, 3u);
}

}  // namespace

namespace {

// The operation counter of a sweep: an env line, two erased blocks, a write
// request, a move and a second env line are six operations; the power goes
// right after the k-th (at the first, before it lands, for 0), and only
// what came before it stays. The request that cut the power fails, though it
// landed: its caller never hears back.
TEST(DevsimFaults, PowerCutAfterOpsCountsEveryKindOfOperation) {
    for (long long k = 0; k <= 7; ++k) {
        SCOPED_TRACE(k);
        Profile p;
        p.power_cut_after_ops = k;
        START_DEVICE(d, p);
        std::atomic<int> cuts{0};
        d.model().set_power_cut_handler([&] { ++cuts; });
        const auto env_line = [&](const std::string& line) {
            Fd env(d.path("env"), O_WRONLY);
            return env >= 0 &&
                   write(env, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        };
        EXPECT_EQ(env_line("A 1\n"), k >= 2);
        {
            Fd one(d.path("mtd1"));
            // After the cut even the open fails.
            EXPECT_EQ(erase(one, 0, 2 * kBlock) == 0, k >= 4);
            const uint8_t mark[4] = {1, 2, 3, 4};
            EXPECT_EQ(pwrite(one, mark, 4, 0) == 4, k >= 5);
        }
        {
            Fd six(d.path("mtd6"));
            struct {
                uint32_t offset, size;
            } rec = {0x7E0000, 2 * kBlock};
            EXPECT_EQ(req_errno(six, kRelocate, &rec) == 0, k >= 6);
        }
        EXPECT_EQ(env_line("B 2\n"), k >= 7);
        d.model().stop();

        EXPECT_EQ(cuts, k <= 6 ? 1 : 0);
        const auto env = d.model().env();
        const auto has = [&](const std::string& name, const std::string& value) {
            return std::find(env.begin(), env.end(), std::pair{name, value}) != env.end();
        };
        EXPECT_EQ(has("A", "1"), k >= 1);
        EXPECT_EQ(d.model().stats(1).erased_blocks,
                  static_cast<uint64_t>(std::clamp(k - 1, 0LL, 2LL)));
        EXPECT_EQ(d.model().stats(1).written_bytes, k >= 4 ? 4u : 0u);
        // The move and the boot loader's map of it are one operation.
        const bool moved = d.model().stats(6).region == devsim::Region{0x7E0000, 0x800000};
        EXPECT_EQ(moved, k >= 5);
        EXPECT_EQ(has("mtd6", "0x907e0000,0x90800000"), k >= 5);
        EXPECT_EQ(has("B", "2"), k >= 6);
        const auto cut = events_of(d, "power_cut");
        ASSERT_EQ(cut.size(), k <= 6 ? 1u : 0u);
        if (!cut.empty()) {
            EXPECT_EQ(cut[0].fields["ops"], std::min(k, 6LL));
        }
    }
}

}  // namespace
