// The device clock's hold on every program the device starts: reads of the
// clocks through the vDSO never enter the kernel, so no filter could serve
// them. Each program is started without it instead: the tracer follows the
// device's processes from its init on (fork, vfork, clone) and, at each exec,
// turns the auxiliary vector's AT_SYSINFO_EHDR entry into AT_IGNORE before
// the program's first instruction, as record-and-replay debuggers do. The C
// library (static or dynamic, 64- or 32-bit) then reads the clocks with
// system calls, which the supervisor serves. The vDSO stays mapped (the
// kernel's signal return of 32-bit programs lives there).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>

namespace devsim {

class ExecTracer {
  public:
    ExecTracer() = default;
    ~ExecTracer();
    ExecTracer(const ExecTracer&) = delete;
    ExecTracer& operator=(const ExecTracer&) = delete;

    // Follows init (host pid) and everything it starts from now on. False,
    // with why, when the kernel refuses.
    bool start(pid_t init, std::string& error);
    // Waits for the tracer's thread; it ends when the last traced process has.
    void join();
    // Programs started without the vDSO so far, and execs whose auxiliary
    // vector could not be read or had no vDSO entry.
    int hidden() const { return hidden_; }
    int missed() const { return missed_; }

  private:
    void run(pid_t init);
    std::thread thread_;
    std::atomic<int> hidden_{0}, missed_{0};
};

// True when this host can hide the vDSO (the tracer knows its registers).
bool exec_tracer_supported();

}  // namespace devsim
