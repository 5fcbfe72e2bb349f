#include "logging/rl_log.h"

#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kBufferSize = 4096;
constexpr int kNameSize = 15;

// Statically 7, so that messages logged before rl_log_init pass too.
int g_log_level = 7;
int g_nFlag = 0;
char g_module_name[kNameSize] = {};
int g_pid = 0;

// Both sinks see the caller's whole argument list: the console line is the
// cut message, syslog formats the composed format itself. The composed
// format is the module's prefix (no conversions) before the caller's format,
// which the compiler checks at each call (UPG_PRINTF); clang still asks for
// a literal at vsnprintf and vsyslog.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
#endif
void rl_log_common(int level, const char* format, va_list arguments) {
    const int tid = static_cast<int>(syscall(SYS_gettid));
    char composed[kBufferSize];
    snprintf(composed, sizeof composed, "%s pid%d,tid%d,l%d: %s", g_module_name, g_pid, tid, level,
             format);

    char message[kBufferSize];
    va_list copy;
    va_copy(copy, arguments);
    vsnprintf(message, sizeof message, composed, copy);
    va_end(copy);

    printf("%s \n", message);
    vsyslog(level, composed, arguments);
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

}  // namespace

int rl_log_init(const char* name, int level) {
    if (g_nFlag == 1) {
        return 0;
    }
    g_nFlag = 1;
    closelog();
    strncpy(g_module_name, name != nullptr ? name : "", kNameSize);
    g_module_name[kNameSize - 1] = '\0';
    g_pid = getpid();
    g_log_level = level;
    openlog("", LOG_NDELAY, LOG_USER);
    return 0;
}

void rl_log_deinit() {
    if (g_nFlag == 0) {
        return;
    }
    g_nFlag = 0;
    closelog();
}

void rl_log_reset_level(int level) {
    g_log_level = level;
}

#define UPG_LOG_FUNCTION(function, severity)          \
    void function(const char* format, ...) {          \
        if (format == nullptr || *format == '\0')     \
            return;                                   \
        if (g_log_level < (severity))                 \
            return;                                   \
        va_list arguments;                            \
        va_start(arguments, format);                  \
        rl_log_common((severity), format, arguments); \
        va_end(arguments);                            \
    }

UPG_LOG_FUNCTION(rl_log_emerg, LOG_EMERG)
UPG_LOG_FUNCTION(rl_log_alert, LOG_ALERT)
UPG_LOG_FUNCTION(rl_log_crit, LOG_CRIT)
UPG_LOG_FUNCTION(rl_log_err, LOG_ERR)
UPG_LOG_FUNCTION(rl_log_warn, LOG_WARNING)
UPG_LOG_FUNCTION(rl_log_notice, LOG_NOTICE)
UPG_LOG_FUNCTION(rl_log_info, LOG_INFO)
UPG_LOG_FUNCTION(rl_log_debug, LOG_DEBUG)
