// The simulator's host helpers: the run folder's removal (never through a
// link, never into what it does not own), folder making, the programs it
// finds on a search path, the words of a --wrap command, and the digests of
// the report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "tools/devsim/support/digests.h"
#include "tools/devsim/support/folders.h"
#include "tools/devsim/support/programs.h"
#include "tools/devsim/support/words.h"
#include "tools/hostutil/file.h"

namespace {

namespace fs = std::filesystem;

TEST(RemoveTree, RemovesLinksButNeverWhatTheyName) {
    testsupport::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const fs::path outside = dir.path / "outside", run = dir.path / "run";
    fs::create_directories(outside / "keep");
    testsupport::write_file(outside / "keep" / "flash.img", "image");
    fs::create_directories(run / "root" / "tmp");
    testsupport::write_file(run / "root" / "tmp" / "file", "x");
    fs::create_directory_symlink(outside, run / "root" / "link");  // planted in the tree
    fs::create_symlink(outside / "keep" / "flash.img", run / "img");

    devsim::remove_tree(run.string());
    EXPECT_FALSE(fs::exists(fs::symlink_status(run)));
    EXPECT_EQ(testsupport::read_file(outside / "keep" / "flash.img"), "image");

    // Given a link itself: the link goes, its folder stays whole.
    fs::create_directory_symlink(outside, dir.path / "top");
    devsim::remove_tree((dir.path / "top").string());
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path / "top")));
    EXPECT_TRUE(fs::exists(outside / "keep" / "flash.img"));

    devsim::remove_tree((dir.path / "absent").string());  // nothing there: nothing done
}

TEST(Folders, MakeDirsAndMountPoints) {
    testsupport::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const fs::path deep = dir.path / "device" / "config" / "app";
    EXPECT_TRUE(devsim::make_dirs(deep.string()));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(devsim::make_dirs(deep.string()));  // already there
    testsupport::write_file(dir.path / "file", "");
    EXPECT_FALSE(devsim::make_dirs((dir.path / "file" / "below").string()));
    EXPECT_FALSE(devsim::make_dirs((dir.path / "file").string()));  // there, but not a folder

    EXPECT_FALSE(devsim::is_mount_point(deep.string()));
    EXPECT_FALSE(devsim::is_mount_point((dir.path / "absent").string()));
    EXPECT_TRUE(devsim::is_mount_point("/proc"));
}

TEST(FindProgram, TakesOnlyExecutableRegularFiles) {
    testsupport::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const fs::path a = dir.path / "a", b = dir.path / "b";
    fs::create_directories(a / "bwrap");  // a folder of that name: not a program
    fs::create_directories(b);
    testsupport::write_file(a / "busybox", "");  // not executable
    testsupport::write_file(b / "busybox", "");
    testsupport::write_file(b / "bwrap", "");
    ASSERT_EQ(::chmod((b / "busybox").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((b / "bwrap").c_str(), 0755), 0);
    const std::string dirs = a.string() + "::" + b.string();  // an empty entry is skipped

    EXPECT_EQ(devsim::find_program("busybox", dirs), (b / "busybox").string());
    EXPECT_EQ(devsim::find_program("bwrap", dirs), (b / "bwrap").string());
    EXPECT_EQ(devsim::find_program("strace", dirs), "");
    EXPECT_EQ(devsim::find_program((b / "bwrap").string()), (b / "bwrap").string());
    EXPECT_EQ(devsim::find_program((a / "busybox").string()), "");
}

// A batch starts devsim itself by this path.
TEST(OwnExecutable, IsThisBinary) {
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat(devsim::own_executable().c_str(), &a), 0);
    ASSERT_EQ(::stat("/proc/self/exe", &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST(SplitWords, BlanksSeparateAndNothingQuotes) {
    const struct {
        const char* text;
        std::vector<std::string> words;
    } cases[] = {
        {"", {}},
        {" \t\n", {}},
        {"strace -f", {"strace", "-f"}},
        {"  valgrind\t--tool=memcheck \n -q ", {"valgrind", "--tool=memcheck", "-q"}},
        {"sh -c 'a b'", {"sh", "-c", "'a", "b'"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(devsim::split_words(c.text), c.words) << '"' << c.text << '"';
    }
}

TEST(Digests, Sha256OfBytesAndOfFiles) {
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    EXPECT_EQ(devsim::sha256_hex("abc", 3), abc);
    EXPECT_EQ(devsim::sha256_hex("", 0), empty);
    // A payload in an erased partition: the rest reads 0xFF, over more than
    // one fill of the padding; a payload that fills the region is itself.
    for (const uint64_t region : {uint64_t{8}, uint64_t{200000}}) {
        std::string erased = "abc" + std::string(region - 3, '\xff');
        EXPECT_EQ(devsim::sha256_hex_erased_to("abc", 3, region),
                  devsim::sha256_hex(erased.data(), erased.size()))
            << region;
    }
    EXPECT_EQ(devsim::sha256_hex_erased_to("abc", 3, 3), abc);
    EXPECT_EQ(devsim::sha256_hex_erased_to("abc", 3, 2), abc);

    // Erased runs of any size, asked out of order and twice, in one pass:
    // each the digest of that many 0xFF bytes.
    const std::vector<uint64_t> sizes = {200000, 0, 63, 65536, 63, 1};
    const std::vector<std::string> erased = devsim::sha256_hex_erased(sizes);
    ASSERT_EQ(erased.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        const std::string bytes(sizes[i], '\xff');
        EXPECT_EQ(erased[i], devsim::sha256_hex(bytes.data(), bytes.size())) << sizes[i];
    }
    EXPECT_EQ(devsim::sha256_hex_erased({65536}), std::vector<std::string>{erased[3]});
    // Pieces of bytes and erased runs: the digest of the whole.
    devsim::Sha256 pieces;
    pieces.add("ab", 2);
    pieces.add_erased(70000);
    pieces.add("c", 1);
    const std::string whole = "ab" + std::string(70000, '\xff') + "c";
    EXPECT_EQ(pieces.hex(), devsim::sha256_hex(whole.data(), whole.size()));

    testsupport::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    testsupport::write_file(dir.path / "file", "abc");
    std::string hex;
    ASSERT_TRUE(devsim::sha256_file((dir.path / "file").string(), hex));
    EXPECT_EQ(hex, abc);
    // Larger than one read's buffer.
    const std::string big(3 << 20, 'a');
    testsupport::write_file(dir.path / "big", big);
    ASSERT_TRUE(devsim::sha256_file((dir.path / "big").string(), hex));
    EXPECT_EQ(hex, devsim::sha256_hex(big.data(), big.size()));

    // A link is not followed, an absent file fails; hex stays as it was.
    fs::create_symlink(dir.path / "file", dir.path / "link");
    hex = "kept";
    EXPECT_FALSE(devsim::sha256_file((dir.path / "link").string(), hex));
    EXPECT_FALSE(devsim::sha256_file((dir.path / "absent").string(), hex));
    EXPECT_EQ(hex, "kept");

    // A FIFO nobody writes to reads as empty instead of holding the report.
    ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
    ASSERT_TRUE(devsim::sha256_file((dir.path / "fifo").string(), hex));
    EXPECT_EQ(hex, empty);
}

}  // namespace
