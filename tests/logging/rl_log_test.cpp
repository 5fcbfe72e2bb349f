// The log facility writes one console line and one syslog record per message.
// Each case runs in a fresh child process, so that the module's one-shot
// initialisation starts from its power-on state every time.
#include "logging/rl_log.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "support/capture.h"

#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat-security"

namespace {

// Checks the logging calls from outside the process that makes them. A forked child runs the case
// body, and the parent compares the text the child printed with the syslog records the sink
// received. run_child returns both in a ChildRun, and record_text strips a record down to the part
// that matches the console line. The body works on a copy of the parent's memory, so nothing it
// assigns comes back; cases recover process and thread ids by parsing the output.
struct ChildRun {
    std::string out;                   // the child's standard output
    std::vector<std::string> records;  // syslog records it sent
};

// Runs body in a child process with stdout in a file and a syslog sink bound
// at /dev/log (the test's own /dev, see tests/isolate).
ChildRun run_child(const std::function<void()>& body, size_t want_records) {
    // Bound before the fork, so the socket already exists when the child sends its first record.
    testsupport::SyslogSink sink;
    EXPECT_TRUE(sink.ok()) << "cannot bind /dev/log: is the test isolated?";
    ChildRun run;
    run.out = testsupport::capture_stdout([&] {
        const pid_t pid = fork();
        if (pid == 0) {
            body();
            // _exit does not flush stdio, and stdout is a file here and so fully buffered: without
            // this flush the lines would be lost. _exit itself keeps the child from running the
            // exit handlers it inherited from the test program.
            fflush(stdout);
            _exit(0);
        }
        int status = 0;
        // Waiting inside the capture makes sure the child has written everything before the file
        // is read back.
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
    });
    run.records = sink.records(want_records);
    return run;
}

// The text of a syslog record after its "<PRI>timestamp : " prefix.
std::string record_text(const std::string& record, int* priority) {
    *priority = std::stoi(record.substr(1));
    // The first match is the end of the prefix: the colons in a time such as 12:34:56 have no
    // blank after them, and the ": " after the level comes later.
    const auto at = record.find(": ");
    return at == std::string::npos ? record : record.substr(at + 2);
}

TEST(RlLog, BeforeInitLinesHaveEmptyNameAndPidZero) {
    const auto run = run_child([] { rl_log_info("value %d", 42); }, 1);
    const std::string tail = ",l6: value 42 \n";
    // rfind with position 0 can match only at the start, which makes this a prefix test. The
    // leading blank is what follows the empty name.
    ASSERT_EQ(run.out.rfind(" pid0,tid", 0), 0u) << run.out;
    EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
}

TEST(RlLog, LineCarriesNamePidTidLevelOnBothSinks) {
    int pid = 0;
    int tid = 0;
    const auto run = run_child(
        [&] {
            rl_log_init("upgrader", 7);
            rl_log_err("registe ipc failed");
        },
        1);
    // The child's ids are echoed in its own line; parse and check the shape.
    ASSERT_EQ(sscanf(run.out.c_str(), "upgrader pid%d,tid%d,l3: ", &pid, &tid), 2) << run.out;
    EXPECT_GT(pid, 0);
    EXPECT_EQ(pid, tid);  // the main thread's kernel id is the process id
    // Rebuilding the line from the parsed ids lets the whole text be compared, not just the part
    // sscanf matched.
    const std::string expect = "upgrader pid" + std::to_string(pid) + ",tid" + std::to_string(tid) +
                               ",l3: registe ipc failed";
    // The blank and newline are added on the console only; the record ends with the message.
    EXPECT_EQ(run.out, expect + " \n");
    ASSERT_EQ(run.records.size(), 1u);
    int priority = -1;
    EXPECT_EQ(record_text(run.records[0], &priority), expect);
    // LOG_USER is 8 and LOG_ERR is 3, so the record starts with <11>.
    EXPECT_EQ(priority, LOG_USER | LOG_ERR);
}

TEST(RlLog, ThreadIdIsTheCallingThreadsKernelId) {
    const auto run = run_child(
        [] {
            rl_log_init("t", 7);
            std::thread([] {
                // The thread logs its own kernel id as the message, giving the parent an
                // independent value to hold against the tid in the prefix.
                rl_log_info("other %ld", static_cast<long>(syscall(SYS_gettid)));
            }).join();
        },
        1);
    int pid = 0, tid = 0;
    long logged = 0;
    ASSERT_EQ(sscanf(run.out.c_str(), "t pid%d,tid%d,l6: other %ld", &pid, &tid, &logged), 3);
    EXPECT_NE(tid, pid);
    EXPECT_EQ(tid, logged);
}

TEST(RlLog, NameIsCutToFourteenCharacters) {
    const auto run = run_child(
        [] {
            rl_log_init("abcdefghijklmnopqrst", 7);
            rl_log_info("x");
        },
        1);
    EXPECT_EQ(run.out.rfind("abcdefghijklmn pid", 0), 0u) << run.out;
}

TEST(RlLog, SecondInitIsIgnoredUntilDeinit) {
    const auto run = run_child(
        [] {
            rl_log_init("upgrader", 7);
            rl_log_init("other", 3);
            // Debug is severity 7, so this line would be dropped if the second init's threshold of
            // 3 had been taken.
            rl_log_debug("kept");  // threshold still 7
            rl_log_deinit();
            rl_log_deinit();  // second deinit does nothing
            rl_log_debug("after deinit");
            rl_log_init("again", 3);
            rl_log_debug("dropped");
            rl_log_err("fresh");
        },
        3);
    EXPECT_NE(run.out.find("upgrader pid"), std::string::npos);
    EXPECT_NE(run.out.find("l7: kept \n"), std::string::npos);
    EXPECT_NE(run.out.find("upgrader pid"), run.out.find("l7: after deinit"));
    EXPECT_NE(run.out.find("l7: after deinit \n"), std::string::npos);
    EXPECT_EQ(run.out.find("other pid"), std::string::npos);
    EXPECT_EQ(run.out.find("dropped"), std::string::npos);
    EXPECT_NE(run.out.find("again pid"), std::string::npos);
    EXPECT_NE(run.out.find("l3: fresh \n"), std::string::npos);
}

TEST(RlLog, ThresholdDecidesWhichSeveritiesPass) {
    using Fn = void (*)(const char*, ...);
    // The index must equal the syslog severity, since the loops below use it both to pick the
    // function and to build the expected level.
    const Fn by_severity[8] = {rl_log_emerg, rl_log_alert,  rl_log_crit, rl_log_err,
                               rl_log_warn,  rl_log_notice, rl_log_info, rl_log_debug};
    for (int threshold : {-1, 0, 3, 6, 7}) {
        const auto run = run_child(
            [&] {
                rl_log_init("m", threshold);
                for (int s = 0; s < 8; ++s) {
                    by_severity[s]("sev%d", s);
                }
            },
            static_cast<size_t>(threshold < 0 ? 0 : threshold + 1));
        for (int s = 0; s < 8; ++s) {
            const std::string line = ",l" + std::to_string(s) + ": sev" + std::to_string(s) + " \n";
            // Severities 0 up to the threshold pass: 3 lets through 0, 1, 2 and 3, which makes
            // four records, and -1 lets through none.
            EXPECT_EQ(run.out.find(line) != std::string::npos, s <= threshold)
                << "threshold " << threshold << " severity " << s;
        }
        EXPECT_EQ(run.records.size(), static_cast<size_t>(threshold < 0 ? 0 : threshold + 1));
    }
}

TEST(RlLog, NullAndEmptyFormatsEmitNothing) {
    const auto run = run_child(
        [] {
            rl_log_init("m", 7);
            // Threshold 7 admits all severities, so the silence can come only from the formats.
            rl_log_emerg("");
            rl_log_err(nullptr);
            rl_log_debug("");
        },
        0);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.records.empty());
}

TEST(RlLog, FormatEndingInNewlineKeepsIt) {
    const auto run = run_child(
        [] {
            rl_log_init("m", 7);
            rl_log_info("shellcmd:%s\n", "cp /bin/ /tmp/ -rf");
        },
        1);
    // The message's own newline stays and the usual blank and newline follow it, hence two line
    // ends.
    const std::string tail = ": shellcmd:cp /bin/ /tmp/ -rf\n \n";
    // Guards the subtraction below, which would wrap around on a shorter output and make substr
    // throw.
    ASSERT_GE(run.out.size(), tail.size());
    EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
}

TEST(RlLog, ConsoleCutsAt4095WhileSyslogGetsTheWholeMessage) {
    const std::string longtext(5000, 'x');
    const auto run = run_child(
        [&] {
            rl_log_init("m", 7);
            rl_log_info("%s", longtext.c_str());
        },
        1);
    ASSERT_EQ(run.out.size(), 4095u + 2u);  // the cut message, a blank, a newline
    EXPECT_EQ(run.out.substr(4095), " \n");
    ASSERT_EQ(run.records.size(), 1u);
    int priority = 0;
    const std::string text = record_text(run.records[0], &priority);
    // The prefix holds no x, so the position of the first one is the prefix length. The record
    // must then hold that many characters plus all 5000.
    EXPECT_EQ(text.size(), run.out.find('x') + longtext.size());
}

TEST(RlLog, LongCallerFormatIsCutInTheComposedFormat) {
    // A format longer than the composed buffer: both sinks see at most 4095
    // characters of prefix plus format.
    const std::string longformat(5000, 'f');
    const auto run = run_child(
        [&] {
            rl_log_init("m", 7);
            rl_log_info(longformat.c_str());
        },
        1);
    ASSERT_EQ(run.records.size(), 1u);
    int priority = 0;
    // Here the cut falls on the format, before either sink gets it, so the record is shortened
    // too, unlike in the case above.
    EXPECT_EQ(record_text(run.records[0], &priority).size(), 4095u);
    EXPECT_EQ(run.out.size(), 4095u + 2u);
}

}  // namespace
