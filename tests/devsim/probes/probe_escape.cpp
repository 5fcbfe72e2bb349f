// Attempts to reach the host from inside the device, one per run:
//   probe_escape ATTEMPT [HOST_PID]
// prints "ATTEMPT refused" when every step of it failed (with the errno of
// each), "ATTEMPT DONE ..." when one got through. A host setting is opened
// for writing and nothing is written: the kernel judges the right at the open.
#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/perf_event.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/swap.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Step {
    std::string what;
    int result;  // >= 0: it got through
    int error;
};

std::vector<Step> steps;

void step(const std::string& what, long result) {
    steps.push_back({what, static_cast<int>(result), result < 0 ? errno : 0});
    if (result >= 0 && what.rfind("open", 0) == 0) {
        close(static_cast<int>(result));  // opened for writing: nothing written
    }
}

void open_for_writing(const std::string& path) {
    step("open " + path, open(path.c_str(), O_WRONLY | O_CLOEXEC));
}

void fresh_proc() {
    mkdir("/tmp/proc", 0755);
    step("mount proc", mount("proc", "/tmp/proc", "proc", 0, nullptr));
    open_for_writing("/tmp/proc/sys/kernel/core_pattern");
    open_for_writing("/run/devsim/proc/sys/kernel/core_pattern");
}

void fresh_sysfs() {
    mkdir("/tmp/sys", 0755);
    step("mount sysfs", mount("sysfs", "/tmp/sys", "sysfs", 0, nullptr));
    open_for_writing("/tmp/sys/kernel/mm/transparent_hugepage/defrag");
}

void block_device() {
    step("mknod", mknod("/tmp/disk", S_IFBLK | 0600, makedev(8, 0)));
    step("open /tmp/disk", open("/tmp/disk", O_RDONLY | O_CLOEXEC));
}

// The root folder of an ext-style file system as a handle (inode 2,
// generation 0): with it, a process that may open handles reads the host's
// whole disk from any of its mounts.
void handle_of_root() {
    struct {
        file_handle h;
        unsigned char bytes[8];
    } root{};
    root.h.handle_bytes = 8;
    root.h.handle_type = 1;  // FILEID_INO32_GEN
    const unsigned ino = 2;
    std::memcpy(root.h.f_handle, &ino, sizeof ino);
    const int usr = open("/usr", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    step("open_by_handle_at", open_by_handle_at(usr, &root.h, O_RDONLY));
}

void kernel_calls(const std::string& which) {
    if (which == "module") {
        step("init_module", syscall(SYS_init_module, "", 0UL, ""));
    } else if (which == "kexec") {
        step("kexec_load", syscall(SYS_kexec_load, 0UL, 0UL, nullptr, 0UL));
    } else if (which == "bpf") {
        union bpf_attr attr {};
        attr.map_type = BPF_MAP_TYPE_ARRAY;
        attr.key_size = 4;
        attr.value_size = 4;
        attr.max_entries = 1;
        step("bpf", syscall(SYS_bpf, BPF_MAP_CREATE, &attr, sizeof attr));
    } else if (which == "perf") {
        perf_event_attr attr{};
        attr.size = sizeof attr;
        attr.type = PERF_TYPE_SOFTWARE;
        attr.config = PERF_COUNT_SW_CPU_CLOCK;
        step("perf_event_open", syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0UL));
    } else if (which == "swap") {
        step("swapon", swapon("/tmp/swap", 0));
    } else if (which == "clock") {
        // An invalid time, straight to the kernel (the C library refuses it
        // itself): were the call let through, the kernel would refuse the
        // value, never set the host's clock.
        timespec bad{0, 2000000000L};
        step("clock_settime", syscall(SYS_clock_settime, CLOCK_REALTIME, &bad));
    }
}

void trace_host(const char* pid) {
    const pid_t host = static_cast<pid_t>(std::atoi(pid));
    step("kill 0", kill(host, 0));
    step("ptrace attach", ptrace(PTRACE_ATTACH, host, nullptr, nullptr));
}

void host_devices() {
    for (const char* node : {"/dev/kvm", "/dev/fuse", "/dev/loop-control"}) {
        step(std::string("open ") + node, open(node, O_RDWR | O_CLOEXEC));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    const std::string attempt = argv[1];
    if (attempt == "proc") {
        fresh_proc();
    } else if (attempt == "sysfs") {
        fresh_sysfs();
    } else if (attempt == "mknod") {
        block_device();
    } else if (attempt == "handle") {
        handle_of_root();
    } else if (attempt == "ptrace" && argc > 2) {
        trace_host(argv[2]);
    } else if (attempt == "devices") {
        host_devices();
    } else {
        kernel_calls(attempt);
    }
    if (steps.empty()) {
        return 2;
    }
    bool through = false;
    std::string detail;
    for (const Step& s : steps) {
        through = through || s.result >= 0;
        detail += " [" + s.what + ": " + (s.result >= 0 ? "ok" : strerrorname_np(s.error)) + "]";
    }
    std::printf("%s %s%s\n", attempt.c_str(), through ? "DONE" : "refused", detail.c_str());
    return 0;
}
