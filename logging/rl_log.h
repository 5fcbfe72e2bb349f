// Log facility: every message goes to standard output and to syslog.
#pragma once

#define UPG_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

// Until rl_log_deinit, a repeat call returns 0 and changes neither name nor level; the name is cut
// to 14 characters.
int rl_log_init(const char* name, int level);
void rl_log_deinit();
// Takes effect even before rl_log_init, whose first call then overwrites it. At level 3, err (3)
// passes and warn (4) is dropped.
void rl_log_reset_level(int level);

// A null or empty format logs nothing, here and in the functions below.
void rl_log_emerg(const char* format, ...) UPG_PRINTF(1, 2);
void rl_log_alert(const char* format, ...) UPG_PRINTF(1, 2);
void rl_log_crit(const char* format, ...) UPG_PRINTF(1, 2);
void rl_log_err(const char* format, ...) UPG_PRINTF(1, 2);
void rl_log_warn(const char* format, ...) UPG_PRINTF(1, 2);
void rl_log_notice(const char* format, ...) UPG_PRINTF(1, 2);
void rl_log_info(const char* format, ...) UPG_PRINTF(1, 2);
void rl_log_debug(const char* format, ...) UPG_PRINTF(1, 2);
