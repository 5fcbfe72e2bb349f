// Inputs from elsewhere given to devsim's batches and runs: a pack, a profile,
// a fleet or a shard's report that is no such file (a FIFO, a folder, a
// binary file, one too large, a line too long; a report with a verdict or a
// count no trial gives) is refused in one line that names it, with status 2,
// before anything runs and leaving nothing behind. An interrupted trial
// leaves no runs' folder.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::set<std::string> contents(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        names.insert(fs::relative(e.path(), dir).string());
    }
    return names;
}

class Inputs : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path.empty());
        const fs::path out = dir_.path / "rompack.out";
        ASSERT_EQ(testsupport::run({ROMPACK_BIN, "build", EXAMPLES_DIR "/example.ini", "-o",
                                    (dir_.path / "ex.rom").string()},
                                   out.string(), out.string()),
                  0)
            << testsupport::read_file(out);
        fs::remove(out);
    }

    fs::path file(const std::string& name, const std::string& text) {
        testsupport::write_file(dir_.path / name, text);
        return dir_.path / name;
    }

    std::string at(const std::string& name) const { return (dir_.path / name).string(); }

    testsupport::TempDir dir_{"devsim-inputs"};
    testsupport::TempDir logs_{"devsim-inputs-logs"};  // the tools' output, outside dir_
};

// Each refused input with the line that names it; the folder (the tools'
// TMPDIR, where their outputs would go) holds nothing new after.
TEST_F(Inputs, HostileInputsAreRefusedInOneLineLeavingNothing) {
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    fs::create_directories(dir_.path / "folder");
    file("binary.ini", "[faults]\nkillapps_status = \xff\xfe\x01\n");
    file("huge-value.ini", "[faults]\nkillapps_status = " + std::string(3 << 20, '1') + "\n");
    file("fleet-binary.ini", "[device.a]\nprofile = binary.ini\n");
    file("fleet-plain.ini", "[device.a]\n");
    file("fleet-fifo-profile.ini", "[device.a]\nprofile = fifo\n");
    file("fleet-huge-value.ini",
         "[device.a]\nfaults.killapps_status = " + std::string(3 << 20, '1') + "\n");
    file("fleet-not-utf8.ini", "[device.a]\ncount = 1 \xc0\xaf\n");
    {
        // A pack far larger than any device takes, as a sparse file.
        const fs::path big = file("big.rom", "");
        fs::resize_file(big, (size_t{256} << 20) + 1);
    }
    const std::string shard =
        R"({"schema":1,"trial":{"version":"1","kinds":1,"wall_seconds":1},"records":[)";
    file("verdict.json", shard + R"({"name":"a","verdict":"exploded","count":1,"index":0}]})");
    file("count.json",
         shard + R"({"name":"a","verdict":"upgraded","count":1000000000000000000000000000000,)"
                 R"("index":0}]})");
    file("not-utf8.json", shard + "{\"name\":\"a\xff\"}]}");
    file("kinds.json",
         R"({"schema":1,"trial":{"version":"1","kinds":1000000000000000000},"records":[]})");
    const std::string rom = at("ex.rom"), out = at("out.json");
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{"upgrade", at("fifo"), "-q"}, "pack " + at("fifo") + ": not a regular file"},
        {{"upgrade", rom, "-q", "--profile", at("binary.ini")},
         "profile " + at("binary.ini") + ": line 2: bytes that are not UTF-8 text"},
        {{"sweep", at("fifo"), "--report", out}, "pack " + at("fifo") + ": not a regular file"},
        {{"sweep", at("big.rom"), "--report", out},
         "pack " + at("big.rom") + ": larger than 256 MiB"},
        {{"sweep", rom, "--profile", at("fifo"), "--report", out},
         "profile " + at("fifo") + ": not a regular file"},
        {{"sweep", rom, "--profile", at("huge-value.ini"), "--report", out},
         "profile " + at("huge-value.ini") + ": larger than 1 MiB"},
        {{"sweep", rom, "--profile", at("folder")},
         "profile " + at("folder") + ": not a regular file"},
        {{"trial", at("fifo"), "--fleet", at("fleet-binary.ini"), "--report", out},
         "pack " + at("fifo") + ": not a regular file"},
        {{"trial", rom, "--fleet", at("fifo"), "--report", out},
         "fleet " + at("fifo") + ": not a regular file"},
        {{"trial", rom, "--fleet", at("fleet-binary.ini"), "--report", out},
         "profile = 'binary.ini': profile " + at("binary.ini") +
             ": line 2: bytes that are not UTF-8 text"},
        {{"trial", rom, "--fleet", at("fleet-fifo-profile.ini"), "--report", out},
         "profile = 'fifo': profile " + at("fifo") + ": not a regular file"},
        {{"trial", rom, "--fleet", at("fleet-huge-value.ini"), "--report", out},
         "fleet " + at("fleet-huge-value.ini") + ": line 2: longer than 4096 bytes"},
        {{"trial", rom, "--fleet", at("fleet-not-utf8.ini"), "--report", out},
         "fleet " + at("fleet-not-utf8.ini") + ": line 2: bytes that are not UTF-8 text"},
        {{"trial", "merge", at("fifo"), "--report", out},
         "merge: report " + at("fifo") + ": not a regular file"},
        {{"trial", "merge", at("verdict.json"), "--report", out},
         "kind a: the verdict \"exploded\" is none a trial gives"},
        {{"trial", "merge", at("count.json"), "--report", out},
         "kind a: the count 1e+30 is not from 1 to 1000000000"},
        {{"trial", "merge", at("kinds.json"), "--report", out},
         "the fleet's kinds 1000000000000000000 are not from 1 to 10000"},
        {{"trial", "merge", at("not-utf8.json"), "--report", out},
         "report " + at("not-utf8.json") + ": not JSON"},
        // Outputs: written by rename, they would replace a device node
        // (/dev/null for every process) or a FIFO.
        {{"trial", "merge", at("verdict.json"), "--junit", at("fifo")},
         at("fifo") + " is not a regular file: the output would replace it"},
        {{"sweep", rom, "--report", at("fifo")},
         at("fifo") + " is not a regular file: the output would replace it"},
        {{"trial", rom, "--fleet", at("fleet-plain.ini"), "--html", at("folder")},
         at("folder") + " is a folder"},
    };
    const std::set<std::string> before = contents(dir_.path);
    for (const Case& c : cases) {
        std::vector<std::string> argv = {DEVSIM_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const std::string o = (logs_.path / "out").string(), e = (logs_.path / "err").string();
        const int status = testsupport::run(argv, o, e, {"TMPDIR=" + dir_.path.string()});
        const std::string err = testsupport::read_file(e), stdout_text = testsupport::read_file(o);
        const std::string shown = c.args[0] + " " + c.args[1];
        EXPECT_EQ(status, 2) << shown << ": " << err;
        EXPECT_THAT(err, HasSubstr(c.line)) << shown;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << shown << ": " << err;
        EXPECT_TRUE(stdout_text.empty()) << shown << ": " << stdout_text;
        EXPECT_EQ(contents(dir_.path), before) << shown;
    }
    struct stat st {};
    EXPECT_TRUE(::stat(at("fifo").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
}

// Interrupted while its devices run: no report, and no runs' folder.
TEST_F(Inputs, AnInterruptedTrialLeavesNoRunsFolder) {
    // Kinds that each take the real clock's seconds, one at a time.
    const fs::path fleet =
        file("fleet.ini", "[matrix.slow]\nversions.RomVersion = 1 | 2 | 3 | 4 | 5 | 6 | 7 | 8\n");
    const fs::path report = dir_.path / "trial.json", runs = dir_.path / "trial.runs";
    const pid_t pid =
        testsupport::spawn({DEVSIM_BIN, "trial", at("ex.rom"), "--fleet", fleet.string(), "--jobs",
                            "1", "--clock", "real", "--report", report.string()},
                           at("out"), at("err"), {"TMPDIR=" + dir_.path.string()});
    ASSERT_GT(pid, 0);
    // The first kind's device is being made once its file is in the runs' folder.
    ASSERT_TRUE(testsupport::poll_until(
        [&] { return fs::is_directory(runs) && !fs::is_empty(runs); }, std::chrono::seconds(60)));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(testsupport::wait_status(pid), 128 + SIGTERM);
    EXPECT_THAT(testsupport::read_file(dir_.path / "err"), HasSubstr("interrupted"));
    EXPECT_FALSE(fs::exists(runs));
    EXPECT_FALSE(fs::exists(report));
    for (const auto& e : fs::directory_iterator(dir_.path)) {
        EXPECT_NE(e.path().filename().string().rfind("devsim", 0), 0u) << e.path();
    }
}

}  // namespace
