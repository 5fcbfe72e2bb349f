/*
 * Turns the sandbox and produce plans into argument vectors and reads them back on the other side
 * of an exec, and does the same for the one-line word that carries init's pid. Writer and reader
 * must change together: an option written by sandbox_args() has to be known to parse_bind_option()
 * or parse_init_option() with the same number of words. The parsers fill the caller's plan as they
 * go, so after false it may be partly filled. parse_sandbox_args() tells failure by a non-empty
 * error, so the caller must pass an empty string.
 */
#include "tools/devsim/plan/sandbox_plan.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace devsim {
namespace {

constexpr char kWordKey[] = "{\"child-pid\": ";

bool parse_int(const char* text, long low, long high, long& out) {
    char* end = nullptr;
    errno = 0;
    // Base 0 also takes "0x10" as 16 and "010" as 8. errno is cleared first because strtol sets it
    // on overflow but never resets it; the end checks refuse an empty text and trailing
    // characters.
    const long v = std::strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != 0 || v < low || v > high) {
        return false;
    }
    out = v;
    return true;
}

// A host id of the device's root: a number, never the host's root.
bool parse_host_id(const char* text, unsigned& out) {
    long v = 0;
    // The upper bound leaves out 0xffffffff, which as (uid_t)-1 means "no change" to the calls
    // that set ids.
    if (!parse_int(text, 1, 0xfffffffeL, v)) {
        return false;
    }
    out = static_cast<unsigned>(v);
    return true;
}

// The options of init's plan; false when argv[i] is none of them. i is left
// on the option's last word.
bool parse_init_option(int argc, char* const* argv, int& i, InitPlan& p, std::string& error) {
    const std::string opt = argv[i];
    if (opt == "--reboot-does-nothing") {
        p.reboot_does_nothing = true;
    } else if (opt == "--console") {
        p.console = true;
    } else if (opt == "--wait-go") {
        p.wait_go = true;
    } else if (opt == "--hold") {
        long key = 0, value = 0;
        if (i + 2 >= argc || !parse_int(argv[i + 1], INT_MIN, INT_MAX, key) ||
            !parse_int(argv[i + 2], INT_MIN, INT_MAX, value)) {
            // True here means the option was recognised, though malformed; returning false would
            // make the caller replace this error with its general "bad argument".
            error = "bad --hold";
            return true;
        }
        p.holds.push_back({static_cast<int>(key), static_cast<int>(value)});
        // With --hold at 7, its key is at 8 and its value at 9; i is left on 9 and the caller's
        // loop steps to 10.
        i += 2;
    } else {
        return false;
    }
    return true;
}

// One option of the sandbox's own; false when argv[i] is none of them.
bool parse_bind_option(int argc, char* const* argv, int& i, SandboxPlan& p, std::string& error) {
    const std::string opt = argv[i];
    if (opt == "--ro-host") {
        if (i + 1 >= argc) {
            error = "bad --ro-host";
            return true;
        }
        // One word serves as both source and target. sandbox_args() writes the source alone, so a
        // host folder with a different target would not come back the same.
        p.host_folders.push_back({argv[i + 1], argv[i + 1], true});
        i += 1;
        return true;
    }
    if (opt != "--link" && opt != "--ro-run" && opt != "--rw-run" && opt != "--bind") {
        return false;
    }
    if (i + 2 >= argc) {
        error = "bad " + opt;
        return true;
    }
    const std::string a = argv[i + 1], b = argv[i + 2];
    i += 2;
    if (opt == "--link") {
        p.links.push_back({a, b});
    } else if (opt == "--bind") {
        p.device_binds.push_back({a, b, false});
    } else {
        p.run_binds.push_back({a, b, opt == "--ro-run"});
    }
    return true;
}

void add(std::vector<std::string>& a, std::initializer_list<std::string> words) {
    a.insert(a.end(), words);
}

}  // namespace

// The vector starts with the role, not a program path: the parser expects the role at argv[1], so
// the program's name has to be put in front.
std::vector<std::string> sandbox_args(const SandboxPlan& p) {
    std::vector<std::string> a = {kSandboxRole, p.run, std::to_string(p.uid),
                                  std::to_string(p.gid)};
    for (const HostLink& l : p.links) {
        add(a, {"--link", l.target, l.path});
    }
    for (const HostBind& b : p.host_folders) {
        add(a, {"--ro-host", b.source});
    }
    for (const HostBind& b : p.run_binds) {
        add(a, {b.read_only ? "--ro-run" : "--rw-run", b.source, b.target});
    }
    for (const HostBind& b : p.device_binds) {
        add(a, {"--bind", b.source, b.target});
    }
    const InitPlan& init = p.init;
    if (init.reboot_does_nothing) {
        a.push_back("--reboot-does-nothing");
    }
    if (init.console) {
        a.push_back("--console");
    }
    if (init.wait_go) {
        a.push_back("--wait-go");
    }
    for (const HeldSemaphore& h : init.holds) {
        add(a, {"--hold", std::to_string(h.key), std::to_string(h.value)});
    }
    // Parsing stops at the first "--", so a command word such as "--console" stays with the
    // command.
    a.push_back("--");
    a.insert(a.end(), init.command.begin(), init.command.end());
    return a;
}

bool parse_sandbox_args(int argc, char* const* argv, SandboxPlan& p, std::string& error) {
    if (argc < 5 || std::strcmp(argv[1], kSandboxRole) != 0 || !parse_host_id(argv[3], p.uid) ||
        !parse_host_id(argv[4], p.gid)) {
        error = "bad arguments";
        return false;
    }
    p.run = argv[2];
    int i = 5;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (!parse_bind_option(argc, argv, i, p, error) &&
            !parse_init_option(argc, argv, i, p.init, error)) {
            // Both parsers leave i alone when they return false, so argv[i] is still the unknown
            // word.
            error = std::string("bad argument ") + argv[i];
        }
        if (!error.empty()) {
            return false;
        }
    }
    // Covers both a missing "--", where i has reached argc, and a "--" with nothing after it.
    if (i + 1 >= argc) {
        error = "no command";
        return false;
    }
    p.init.command.assign(argv + i + 1, argv + argc);
    return true;
}

std::vector<std::string> produce_args(const ProducePlan& p) {
    std::vector<std::string> a = {kProduceRole, p.pack, std::to_string(p.state),
                                  std::to_string(p.key), "--"};
    a.insert(a.end(), p.command.begin(), p.command.end());
    return a;
}

bool parse_produce_args(int argc, char* const* argv, ProducePlan& p, std::string& error) {
    long state = 0, key = 0;
    // Seven words is the least: program, role, pack, state, key, "--" and one word of command. The
    // count is tested first, so the later indexes exist.
    if (argc < 7 || std::strcmp(argv[1], kProduceRole) != 0 ||
        !parse_int(argv[3], INT_MIN, INT_MAX, state) ||
        !parse_int(argv[4], INT_MIN, INT_MAX, key) || std::strcmp(argv[5], "--") != 0) {
        error = "bad arguments";
        return false;
    }
    p.pack = argv[2];
    p.state = static_cast<int>(state);
    p.key = static_cast<int>(key);
    p.command.assign(argv + 6, argv + argc);
    return true;
}

std::string keeper_word(pid_t init) {
    return kWordKey + std::to_string(init) + "}\n";
}

bool keeper_word_complete(const std::string& text) {
    // The closing brace is the last character that matters, so a word received in pieces is whole
    // once it is there, with or without the newline.
    return text.find('}') != std::string::npos;
}

bool parse_keeper_word(const std::string& text, pid_t& init) {
    const size_t key = std::strlen(kWordKey);
    const size_t close = text.find('}');
    long v = 0;
    // The order matters: a matching key proves the text is long enough for substr and, as the key
    // holds no brace, that close lies behind it. For pid 123 the digits between them are parsed; a
    // pid of 0 or below is refused.
    if (text.compare(0, key, kWordKey) != 0 || close == std::string::npos ||
        !parse_int(text.substr(key, close - key).c_str(), 1, INT_MAX, v)) {
        return false;
    }
    init = static_cast<pid_t>(v);
    return true;
}

std::string setup_fault_hint(int keeper_exit_status, bool as_root) {
    // A status that matches neither named fault gets the general hint; as_root changes the advice
    // for namespaces alone.
    switch (static_cast<SetupFault>(keeper_exit_status)) {
        case SetupFault::root_not_a_mount:
            return "the host's / must be a mount point (in a chroot or container: bind its root "
                   "onto itself before entering it)";
        case SetupFault::namespaces:
            return as_root ? "enable user namespaces (sysctl user.max_user_namespaces)"
                           : "run as root, or enable unprivileged user namespaces";
        default:
            return "check the --bind and --profile paths";
    }
}

}  // namespace devsim
