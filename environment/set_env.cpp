#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control/process_control.h"
#include "environment/environment.h"
#include "logging/rl_log.h"

namespace {

constexpr size_t kCommandSize = 256;

// A variable name of the boot environment: letters, digits and underscores.
bool is_env_name(const char* name) {
    if (*name == '\0') {
        return false;
    }
    for (const char* p = name; *p != '\0'; ++p) {
        const char c = *p;
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_')) {
            return false;
        }
    }
    return true;
}

// The value stands inside double quotes of a shell command: there only $, `,
// " and \ keep a meaning, and a line feed or another control character would
// end the kernel's line early and start a second variable. Values of the
// boot environment are numbers and version texts, so everything else passes.
bool is_env_value(const char* value) {
    for (const char* p = value; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F || c == '$' || c == '`' || c == '"' || c == '\\') {
            return false;
        }
    }
    return true;
}

}  // namespace

int env_set_command(const char* name, const char* value, char* command) {
    std::memset(command, 0, kCommandSize);
    if (name == nullptr) {
        rl_log_err("penv_name NULL!\n");
        return -1;
    }
    if (value == nullptr) {
        rl_log_err("penv_value NULL!\n");
        return -1;
    }
    const bool has_value = value[0] != '\0';
    // Fixed parts: 30 characters with a value, 29 without.
    const size_t length = std::strlen(name) + std::strlen(value) + (has_value ? 30 : 29);
    if (length > kCommandSize - 1) {
        rl_log_err("env str too long!\n");
        return -1;
    }
    if (!is_env_name(name) || !is_env_value(value)) {
        rl_log_err(
            "env text refused: the name must be letters, digits and _, the value without "
            "control characters, $, `, \" or \\\n");
        return -1;
    }
    if (has_value) {
        std::snprintf(command, kCommandSize, "echo \"%s %s\" >/proc/avalanche/env ", name, value);
    } else {
        std::snprintf(command, kCommandSize, "echo \"%s\" >/proc/avalanche/env ", name);
    }
    return 0;
}

int do_set_env(const char* name, const char* value) {
    char command[kCommandSize];
    if (env_set_command(name, value, command) != 0) {
        return -1;
    }
    rl_log_info("\nshellcmd:%s\n", command);
    if (system_return_check(std::system(command)) < 0) {
        rl_log_err("%s shellcmd failed!\n", command);
        return -1;
    }
    return 0;
}
