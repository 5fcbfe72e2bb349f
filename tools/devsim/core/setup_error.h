// A set-up error of a run: devsim's one line on stderr and exit status 2,
// never a report.
#pragma once

#include <string>

namespace devsim {

struct SetupError {
    std::string message;
};

[[noreturn]] inline void fail(const std::string& message) {
    throw SetupError{message};
}

}  // namespace devsim
