// The run's pieces of core/ on their own: the event loop's table, the
// capture's lines and syslog records, and the run folder's checked set-up.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "tools/devsim/core/capture.h"
#include "tools/devsim/core/event_loop.h"
#include "tools/devsim/core/run_folder.h"
#include "tools/devsim/core/setup_error.h"
#include "tools/devsim/core/setup_files.h"

namespace devsim {
namespace {

// Closes both descriptors unconditionally when the scope ends, so a test that closes one end early
// must put a live descriptor back in its slot, as the POLLHUP test does. Otherwise the destructor
// would close a number that is stale or already reused.
struct Pipe {
    Pipe() { EXPECT_EQ(::pipe(fd), 0); }
    ~Pipe() {
        ::close(fd[0]);
        ::close(fd[1]);
    }
    int fd[2];
};

TEST(EventLoop, RunsTheHandlersOfReadySourcesInTheirOrder) {
    Pipe a, b, quiet;
    std::vector<std::string> ran;
    bool b_waited = true;
    EventLoop loop;
    // None of the handlers takes the byte out of its pipe, so a and b are still readable at the
    // second pass without another write.
    loop.add(b.fd[0], POLLIN, POLLIN, [&](short) { ran.push_back("b"); });
    loop.add(quiet.fd[0], POLLIN, POLLIN, [&](short) { ran.push_back("quiet"); });
    loop.add(a.fd[0], POLLIN, POLLIN, [&](short) { ran.push_back("a"); });
    // A source whose descriptor reads -1 is not waited for.
    loop.add([&] { return b_waited ? b.fd[0] : -1; }, POLLIN, POLLIN,
             [&](short) { ran.push_back("b again"); });
    // a is written before b, yet b is expected to run first: the order follows the add calls, not
    // the order in which data arrived.
    ASSERT_EQ(::write(a.fd[1], "x", 1), 1);
    ASSERT_EQ(::write(b.fd[1], "y", 1), 1);
    ASSERT_TRUE(loop.pass(1000));
    EXPECT_EQ(ran, (std::vector<std::string>{"b", "a", "b again"}));
    ran.clear();
    // The descriptor function is asked again on each pass, so flipping the flag drops this source
    // without removing it. The plain source on the same descriptor still runs.
    b_waited = false;
    ASSERT_TRUE(loop.pass(1000));
    EXPECT_EQ(ran, (std::vector<std::string>{"b", "a"}));
}

TEST(EventLoop, AHandlerWakesOnlyOnItsEvents) {
    Pipe p;
    ::close(p.fd[1]);
    p.fd[1] = ::dup(p.fd[0]);  // the writer gone: POLLHUP alone
    short seen = 0;
    int in_only = 0;
    EventLoop loop;
    // Both sources share one descriptor and differ only in the third argument, the events that
    // wake the handler. poll reports POLLHUP even when it was not asked for, so the second source
    // must filter it out and leave in_only at 0.
    loop.add(p.fd[0], POLLIN, POLLIN | POLLHUP, [&](short revents) { seen = revents; });
    loop.add(p.fd[0], POLLIN, POLLIN, [&](short) { ++in_only; });
    ASSERT_TRUE(loop.pass(1000));
    EXPECT_TRUE(seen & POLLHUP);
    EXPECT_EQ(in_only, 0);
}

TEST(LineCutter, CutsLinesAcrossPiecesAndKeepsTheLast) {
    for (const bool console : {true, false}) {
        BoundedLines out("");
        LineCutter cut(console);
        for (const std::string piece : {"one\r\ntw", "o\r\n\nthree\r"}) {
            cut.add(piece.data(), piece.size(), out);
        }
        // The pieces join "tw" and "o" into one line, and the bare line end after it gives an
        // empty line. "three\r" has no line end, so it comes out as the unfinished last line and
        // keeps its carriage return even for a console.
        cut.finish(out);
        // A console's carriage returns go; standard error keeps them.
        const nlohmann::ordered_json want =
            console ? nlohmann::ordered_json{"one", "two", "", "three\r"}
                    : nlohmann::ordered_json{"one\r", "two\r", "", "three\r"};
        EXPECT_EQ(out.lines(), want) << console;
    }
}

TEST(Syslog, ARecordsPriorityTagAndTextAreTakenApart) {
    const auto r = parse_syslog("<11>Jan  4 11:00:00 upgrader[42]: Upgrade Failed!\n", 1.5);
    EXPECT_EQ(r["t"], 1.5);
    // The number in angle brackets is facility times 8 plus priority: 11 = 1 * 8 + 3.
    EXPECT_EQ(r["priority"], 3);
    EXPECT_EQ(r["facility"], 1);
    EXPECT_EQ(r["text"], "Upgrade Failed!");
    const auto bare = parse_syslog("no header at all", 0);
    EXPECT_EQ(bare["priority"], -1);
    EXPECT_EQ(bare["text"], "no header at all");
}

TEST(RunFolder, ItsPlacesAreMadeWithTheirModes) {
    testsupport::TempDir dir;
    const RunLayout run = new_run_folder(dir.path.string());
    bool in_tmpfs = true;
    make_run_places(run, false, in_tmpfs);
    EXPECT_FALSE(in_tmpfs);
    struct stat st {};
    ASSERT_EQ(::stat(run.at(run_place::kTmp).c_str(), &st), 0);
    // The mask keeps the permission and sticky bits and drops the file type. The comparison is
    // exact, so a mode narrowed by the umask fails: 01777 under umask 022 would be 01755.
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    ASSERT_EQ(::stat(run.at(run_place::kIpc).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    for (const char* place : {run_place::kRoot, run_place::kFuse, run_place::kSandbox,
                              run_place::kStage, run_place::kProcMount}) {
        EXPECT_EQ(::stat(run.at(place).c_str(), &st), 0) << place;
    }
    EXPECT_EQ(run_place_of(run, "/tmp/x/y"), "tmp/x/y");
    EXPECT_EQ(run_place_of(run, "/config/a"), "device/config/a");
    EXPECT_EQ(run_place_of(run, "/opt/z"), "");
}

// A step of the set-up that fails ends the run with one line naming the path.
TEST(SetupFiles, AFailedStepIsASetUpErrorNamingThePath) {
    testsupport::TempDir dir;
    const std::string file = (dir.path / "file").string();
    // A regular file where a folder is needed makes the steps below it fail whoever runs the test,
    // root included. The link and fifo steps fail because the name is taken.
    put_file(file, "x");
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"folder", [&] { make_folder(file + "/below"); }},
        {"file", [&] { put_file(file + "/below", "y"); }},
        {"link", [&] { put_link("anywhere", file); }},
        {"fifo", [&] { put_fifo(file, 0666); }},
        {"mode", [&] { set_mode(file + "/none", 0755); }},
    };
    for (const auto& [name, step] : steps) {
        try {
            step();
            ADD_FAILURE() << name << " did not fail";
        } catch (const SetupError& e) {
            // The path of the file is a prefix of the longer paths used by the other steps, so one
            // search serves all five.
            EXPECT_NE(e.message.find(file), std::string::npos) << e.message;
            EXPECT_EQ(e.message.find('\n'), std::string::npos) << e.message;
        }
    }
}

}  // namespace
}  // namespace devsim
