// The keeper's and init's plans as devsim writes them and devsim-init reads
// them back: one serialiser, so what goes in comes out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/devsim/plan/sandbox_plan.h"

namespace devsim {
namespace {

// argv as the keeper gets it: its program, then the words.
struct Argv {
    // The pointers are taken only once held has all its words: a growing vector moves its strings,
    // and short strings keep their characters inside themselves, so earlier pointers would dangle.
    // For the same reason a copied Argv would still point into the original's strings.
    explicit Argv(const std::vector<std::string>& words) : held{"devsim-init"} {
        held.insert(held.end(), words.begin(), words.end());
        for (std::string& w : held) {
            ptrs.push_back(w.data());
        }
        // The closing null follows the C convention for argv and is not counted by argc, which
        // comes from held.
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(held.size()); }
    char* const* argv() const { return ptrs.data(); }
    std::vector<std::string> held;
    std::vector<char*> ptrs;
};

bool same(const HostBind& a, const HostBind& b) {
    return a.source == b.source && a.target == b.target && a.read_only == b.read_only;
}

TEST(SandboxPlan, ComesBackAsItWasWritten) {
    SandboxPlan p;
    // The space here, and the one in the second run bind, shows that a value travels as one argv
    // word and is not split or quoted on the way.
    p.run = "/tmp/devsim.x y";
    p.uid = 2147483646;
    p.gid = 1000;
    p.links = {{"usr/lib", "/lib"}};
    p.host_folders = {{"/lib64", "/lib64", true}};
    // Two binds with opposite read_only values in one list, so a lost flag or a swapped order
    // would show.
    p.run_binds = {{"/usr", "usr", true}, {"/home/a b/c", "tmp/c", false}};
    p.device_binds = {{"/srv/x", "/opt/x", false}};
    p.init.reboot_does_nothing = true;
    p.init.wait_go = true;
    // The key -7 begins with a dash but has to be read as a number, not as an option. 0x4d2 is
    // 1234.
    p.init.holds = {{0x4d2, 0}, {-7, 3}};
    // A command whose words look like the plan's own options stays the command.
    p.init.command = {"/bin/sh", "-c", "--hold 1 2", "--", "--console"};
    const Argv a(sandbox_args(p));
    SandboxPlan back;
    std::string error;
    ASSERT_TRUE(parse_sandbox_args(a.argc(), a.argv(), back, error)) << error;
    EXPECT_EQ(back.run, p.run);
    EXPECT_EQ(back.uid, p.uid);
    EXPECT_EQ(back.gid, p.gid);
    ASSERT_EQ(back.links.size(), 1u);
    EXPECT_EQ(back.links[0].target, "usr/lib");
    EXPECT_EQ(back.links[0].path, "/lib");
    ASSERT_EQ(back.host_folders.size(), 1u);
    EXPECT_TRUE(same(back.host_folders[0], p.host_folders[0]));
    ASSERT_EQ(back.run_binds.size(), 2u);
    EXPECT_TRUE(same(back.run_binds[0], p.run_binds[0]));
    EXPECT_TRUE(same(back.run_binds[1], p.run_binds[1]));
    ASSERT_EQ(back.device_binds.size(), 1u);
    EXPECT_TRUE(same(back.device_binds[0], p.device_binds[0]));
    EXPECT_TRUE(back.init.reboot_does_nothing);
    // The command contains the word --console, and only the words before the first -- are options.
    // A reader that scanned on into the command would set this flag.
    EXPECT_FALSE(back.init.console);
    EXPECT_TRUE(back.init.wait_go);
    ASSERT_EQ(back.init.holds.size(), 2u);
    EXPECT_EQ(back.init.holds[0].key, 0x4d2);
    EXPECT_EQ(back.init.holds[1].key, -7);
    EXPECT_EQ(back.init.holds[1].value, 3);
    EXPECT_EQ(back.init.command, p.init.command);
}

TEST(SandboxPlan, ABadPlanIsRefused) {
    // The words are the role, the run folder, the uid, the gid, then options, -- and the command.
    // Apart from the empty row, each row breaks one of these, so a refusal points at a single
    // rule.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"__produce", "/r", "5", "5", "--", "true"},  // another role
        {"__sandbox", "/r", "0", "5", "--", "true"},  // the host's root as the device's
        {"__sandbox", "/r", "5", "x", "--", "true"},
        {"__sandbox", "/r", "5", "5", "--unknown", "--", "true"},
        {"__sandbox", "/r", "5", "5", "--bind", "/a", "--", "true"},  // a bind without a target
        {"__sandbox", "/r", "5", "5", "--hold", "1", "x", "--", "true"},
        {"__sandbox", "/r", "5", "5", "--"},  // no command
        {"__sandbox", "/r", "5", "5"},
    };
    for (const auto& words : bad) {
        const Argv a(words);
        SandboxPlan p;
        std::string error;
        // The plan and the error are fresh for each row, so the message checked below cannot be
        // left over from the row before. The label is the first word after the gid, which the
        // shortest rows do not have.
        EXPECT_FALSE(parse_sandbox_args(a.argc(), a.argv(), p, error))
            << (words.size() > 4 ? words[4] : "");
        EXPECT_FALSE(error.empty());
    }
}

TEST(ProducePlan, ComesBackAsItWasWritten) {
    // The fields are given in the order pack, state, key, command. The command's second word
    // starts with a dash and must come back as part of the command.
    const ProducePlan p{"/run/devsim/pack", 3, 0xA130, {"/basic/bin/upgrader", "-x"}};
    const Argv a(produce_args(p));
    ProducePlan back;
    std::string error;
    ASSERT_TRUE(parse_produce_args(a.argc(), a.argv(), back, error)) << error;
    EXPECT_EQ(back.pack, p.pack);
    EXPECT_EQ(back.state, 3);
    EXPECT_EQ(back.key, 0xA130);
    EXPECT_EQ(back.command, p.command);
    // A -- with nothing after it is refused, as in the sandbox plan: there would be nothing to
    // run.
    const Argv none({"__produce", "/p", "3", "4", "--"});
    EXPECT_FALSE(parse_produce_args(none.argc(), none.argv(), back, error));
}

TEST(KeeperWord, CarriesInitsPid) {
    pid_t pid = 0;
    const std::string word = keeper_word(4242);
    EXPECT_TRUE(keeper_word_complete(word));
    ASSERT_TRUE(parse_keeper_word(word, pid));
    EXPECT_EQ(pid, 4242);
    // A word cut short is reported as incomplete, so a caller that receives it in pieces can tell
    // that more has to come before parsing it.
    EXPECT_FALSE(keeper_word_complete(word.substr(0, 8)));
    // Nothing at all, a key without its number, a negative pid and a different key. A negative pid
    // must not get through, because calls such as kill take it as a process group.
    for (const char* bad : {"", "{\"child-pid\": }", "{\"child-pid\": -3}", "{\"pid\": 3}"}) {
        EXPECT_FALSE(parse_keeper_word(bad, pid)) << bad;
    }
}

TEST(SetupFault, EachFaultHasItsHint) {
    // The function takes the fault as a plain number, hence the casts. Only a phrase of each hint
    // is matched: the text around it may change, the phrase may not.
    EXPECT_NE(
        setup_fault_hint(static_cast<int>(SetupFault::root_not_a_mount), true).find("mount point"),
        std::string::npos);
    EXPECT_NE(setup_fault_hint(static_cast<int>(SetupFault::namespaces), false).find("run as root"),
              std::string::npos);
    EXPECT_NE(setup_fault_hint(static_cast<int>(SetupFault::other), true).find("--bind"),
              std::string::npos);
}

}  // namespace
}  // namespace devsim
