// The capture of what the device writes, apart from the run that owns it:
// its syslog records at /dev/log, its console and standard error cut into
// lines, and the messages sent to the module sockets at /var/ipc.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "tools/devsim/clock/device_clock.h"
#include "tools/devsim/core/bounded_lines.h"

namespace devsim {

// One syslog record as the report lists it: t, priority, facility, text.
nlohmann::ordered_json parse_syslog(const std::string& record, double t);
// The records waiting on the log socket, each at the device time it was sent.
void drain_syslog(int fd, const DeviceClock& clock, nlohmann::ordered_json& records);

// A byte stream cut into lines; a console's carriage returns dropped.
class LineCutter {
  public:
    explicit LineCutter(bool drop_cr) : drop_cr_(drop_cr) {}
    void add(const char* data, size_t n, BoundedLines& out);
    // The last line, without its newline.
    void finish(BoundedLines& out);

  private:
    bool drop_cr_;
    std::string partial_;
};

// What waits on a non-blocking stream, given to sink a piece at a time;
// false once the stream has ended (its writers gone).
bool read_waiting(int fd, const std::function<void(const char*, size_t)>& sink);
// All of data written to fd (a terminal's or a log's); what cannot be is dropped.
void write_all(int fd, const char* data, size_t n);

// The name of module m's socket in /var/ipc, as the messaging module makes it.
std::string module_socket_name(int module);
// A socket of the device's services bound at path (0777), non-blocking.
upg::UniqueFd bind_unix(int type, const std::string& path);
// The broadcast read from an accepted connection to module's socket, as its
// timeline event's fields; none when the sender sent no whole message.
std::optional<nlohmann::json> read_broadcast(int conn, int module);

}  // namespace devsim
