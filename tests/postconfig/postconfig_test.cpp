// The retry file and the line key 8 edit on folders of the test's own, with
// the real shell tools (touch, echo, sed) of the host.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "postconfig/postconfig.h"
#include "support/process.h"

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// An environment table with at most one entry in use. It starts zeroed, so a null rom_version
// leaves no RomVersion entry at all, which postconfig_rom_version tells apart from an entry with
// an empty value.
struct Table {
    env_info entries[kEnvTableSize] = {};
    explicit Table(const char* rom_version) {
        if (rom_version != nullptr) {
            std::snprintf(entries[0].name, sizeof entries[0].name, "RomVersion");
            std::snprintf(entries[0].value, sizeof entries[0].value, "%s", rom_version);
        }
    }
};

TEST(AutopNames, CollectsCfgAndConfNamesByTheirEnding) {
    struct Case {
        const char* name;
        bool collected;
    };
    // The rows pin the exact outcome, which is not a plain suffix test: "x.conff" and "a.cfgx.g"
    // are collected, "x.config" and "x.cfg.bak" are not. A bare ".cfg" counts, "cfg" without its
    // dot does not.
    const Case cases[] = {{"a.cfg", true},     {"b.conf", true},    {"x.cfg.bak", false},
                          {"x.config", false}, {"x.conff", true},   {"cfg", false},
                          {".cfg", true},      {"a.cfg.cfg", true}, {"a.conf.cfg", true},
                          {"a.cfgx.g", true},  {"x.cf", false},     {"noext", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(autop_name_matches(c.name), c.collected) << c.name;
    }
}

class RetryFile : public ::testing::Test {
  protected:
    TempDir dir;
    fs::path src() const { return dir.path / "tmp"; }
    fs::path retry() const { return dir.path / "autop_retry_save.cfg"; }
    void SetUp() override { fs::create_directories(src()); }
    // The source folder is passed with its trailing slash. The retry file lies outside that
    // folder, so what one run wrote is not gathered by the next.
    void run(const char* rom_version) {
        Table t(rom_version);
        const std::string source = src().string() + "/";
        config_autop_in(t.entries, source.c_str(), retry().c_str());
    }
};

TEST_F(RetryFile, GathersTheFilesBlanksUrlLinesAndEndsWithTheReenableLine) {
    write_file(src() / "a.cfg", "Net.Server.Url = http://x\nurl.first = kept\nplain.a = 1\n");
    write_file(src() / "b.conf", "plain.b = 2\nsome.URL = y\n");
    // Both names match, so only the kind of entry can keep them out. A followed link would bring
    // in a.cfg's lines twice, and neither expected order would fit.
    fs::create_directories(src() / "d.cfg");
    fs::create_symlink(src() / "a.cfg", src() / "l.cfg");
    write_file(src() / "x.cfg.bak", "bak\n");
    run("59.0.3.10");
    const std::string got = read_file(retry());
    // Directory order: either file may come first.
    const std::string a = "   \nurl.first = kept\nplain.a = 1\n  \n";
    const std::string b = "plain.b = 2\n   \n  \n";
    const std::string tail = "Config.Autoprovision.Reboot.Enable = 1 \n";
    EXPECT_TRUE(got == a + b + tail || got == b + a + tail) << "[" << got << "]";
}

TEST_F(RetryFile, NamesWithBlanksAndShellCharactersAreAppendedAndNothingRuns) {
    const std::string odd = "x y;touch PWNED;$(touch PWNED2) `touch PWNED3`.cfg";
    write_file(src() / odd, "odd = 1\n");
    const fs::path cwd = fs::current_path();
    // The touch commands in the name use relative paths, so a shell that ran them would leave its
    // files in the current folder, where the checks below look.
    fs::current_path(dir.path);
    run("52.0.3.0");
    fs::current_path(cwd);
    EXPECT_EQ(read_file(retry()), "odd = 1\n  \nConfig.Autoprovision.Reboot.Enable = 1 \n");
    for (const char* f : {"PWNED", "PWNED2", "PWNED3"}) {
        EXPECT_FALSE(fs::exists(dir.path / f)) << f;
    }
}

TEST_F(RetryFile, AtMostTenFiles) {
    for (int k = 0; k < 12; ++k) {
        write_file(src() / ("f" + std::to_string(k) + ".cfg"), "line" + std::to_string(k) + "\n");
    }
    run("52.0.3.0");
    const std::string got = read_file(retry());
    size_t n = 0;
    // Each file holds "line" once and the closing line does not contain it, so the hits equal the
    // files taken. Which ten of the twelve were taken is left open.
    for (size_t at = got.find("line"); at != std::string::npos; at = got.find("line", at + 1)) {
        ++n;
    }
    EXPECT_EQ(n, 10u) << got;
}

TEST_F(RetryFile, NothingWhenTheVersionIsFourOnOrTheFileIsThere) {
    write_file(src() / "a.cfg", "a = 1\n");
    run("59.0.4.0");
    EXPECT_FALSE(fs::exists(retry()));
    run(nullptr);  // no RomVersion at all
    EXPECT_FALSE(fs::exists(retry()));
    write_file(retry(), "");
    run("59.0.3.0");
    EXPECT_EQ(read_file(retry()), "");
    // A link counts as there too, and is not written through.
    fs::remove(retry());
    write_file(dir.path / "target", "keep\n");
    fs::create_symlink(dir.path / "target", retry());
    run("59.0.3.0");
    EXPECT_EQ(read_file(dir.path / "target"), "keep\n");
}

TEST_F(RetryFile, NoMatchingFileLeavesOnlyTheReenableLine) {
    run("1.2.3.4");
    EXPECT_EQ(read_file(retry()), "Config.Autoprovision.Reboot.Enable = 1 \n");
}

TEST(AutopAppend, RefusesLinksAndWhatIsNotARegularFile) {
    TempDir dir;
    write_file(dir.path / "f", "content\n");
    fs::create_symlink(dir.path / "f", dir.path / "l");
    fs::create_directories(dir.path / "d");
    const fs::path out = dir.path / "out";
    write_file(out, "");
    const int fd = ::open(out.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(autop_append_file(fd, (dir.path / "f").c_str()), 0);
    EXPECT_EQ(autop_append_file(fd, (dir.path / "l").c_str()), -1);
    EXPECT_EQ(autop_append_file(fd, (dir.path / "d").c_str()), -1);
    EXPECT_EQ(autop_append_file(fd, (dir.path / "missing").c_str()), -1);
    ::close(fd);
    // Only the first call added anything: a refused source leaves the output untouched. The
    // separator line seen in the retry file is not added by this function.
    EXPECT_EQ(read_file(out), "content\n");
}

TEST(RomVersion, ReadsFourNumbersUnreadOnesZero) {
    struct Case {
        const char* text;
        int a, c;
    };
    for (const Case& k :
         {Case{"59.1.3.0", 59, 3}, Case{"59.1", 59, 0}, Case{"", 0, 0}, Case{"x.1.2.3", 0, 0}}) {
        Table t(k.text);
        // No text in the table holds -1, so a 0 found afterwards was stored by the function.
        // "x.1.2.3" stops at the x: c is 0, not 2.
        int a = -1, b = -1, c = -1, d = -1;
        EXPECT_TRUE(postconfig_rom_version(t.entries, &a, &b, &c, &d));
        EXPECT_EQ(a, k.a) << k.text;
        EXPECT_EQ(c, k.c) << k.text;
    }
    Table none(nullptr);
    int a, b, c, d;
    EXPECT_FALSE(postconfig_rom_version(none.entries, &a, &b, &c, &d));
}

}  // namespace
