/*
 * Starts the simulator as a child process, keeps what it leaves in one folder, and lets tests
 * query the result. A probe run hands its folder to the device and builds the arguments, then goes
 * through the general run, whose status, text and parsed report the checks read. Probe result
 * files take a separate path: they are loaded as lines and looked up by key.
 */
#include "support/devsim_run.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/process.h"

namespace testsupport {

namespace fs = std::filesystem;

DevsimRun run_devsim(const std::string& devsim, const std::string& subcommand,
                     const std::vector<std::string>& args, const fs::path& dir, int timeout,
                     const std::string& tag) {
    const fs::path report = dir / ("report" + tag + ".json");
    const fs::path out = dir / ("devsim" + tag + ".out");
    const fs::path err = dir / ("devsim" + tag + ".err");
    const fs::path tmp = dir / ("devsim-tmp" + tag);
    std::error_code ec;
    fs::remove(report, ec);
    fs::create_directories(tmp, ec);
    std::vector<std::string> argv = {
        devsim,     subcommand,     "--quiet", "--timeout", std::to_string(timeout),
        "--report", report.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    DevsimRun r;
    r.status = run(argv, out, err, {"TMPDIR=" + tmp.string()});
    r.output = read_file(out) + read_file(err);
    // With exceptions off, a report that was not written reads as empty text and parses to a
    // discarded value. Removing the old file above keeps an earlier run's report from being taken
    // for this one.
    r.report = nlohmann::json::parse(read_file(report), nullptr, false);
    return r;
}

DevsimRun run_probe(const std::string& devsim, const std::string& probe, const fs::path& io,
                    const std::string& command, const std::vector<std::string>& options) {
    EXPECT_TRUE(give_to_device(io)) << io;
    std::vector<std::string> args = {"--bind", probe + ":/probe/probe", "--bind",
                                     io.string() + ":/io"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"--", "/bin/sh", "-c", "cp /bin/ /tmp/ -rf && " + command});
    return run_devsim(devsim, "run", args, io, 120);
}

void expect_clean(const DevsimRun& r) {
    // ASSERT leaves this function only; the calling test goes on.
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_FALSE(r.report.is_discarded()) << r.output;
    EXPECT_EQ(r.report["end"]["kind"], "exit") << r.report["end"].dump();
    EXPECT_EQ(r.report["end"]["status"], 0) << r.report["stdout"].dump(1);
}

const nlohmann::json* file_record(const DevsimRun& r, const std::string& path) {
    for (const auto& f : r.report["files"]) {
        if (f["path"] == path) {
            // Points into r.report, so it holds only while r lives unchanged.
            return &f;
        }
    }
    return nullptr;
}

std::string ProbeResult::operator[](const std::string& key) const {
    for (const auto& l : lines) {
        // The space is part of the match: key "a" finds "a 1" but not "ab 1".
        if (l.rfind(key + " ", 0) == 0) {
            return l.substr(key.size() + 1);
        }
    }
    return "(none)";
}

std::vector<std::string> ProbeResult::all(const std::string& key) const {
    std::vector<std::string> v;
    for (const auto& l : lines) {
        if (l.rfind(key + " ", 0) == 0) {
            v.push_back(l.substr(key.size() + 1));
        }
    }
    return v;
}

ProbeResult read_probe_result(const fs::path& path) {
    ProbeResult r;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        r.lines.push_back(line);
    }
    return r;
}

}  // namespace testsupport
