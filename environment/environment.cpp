/*
 * Fills a fixed table of name and value entries in three passes that share one running count: the
 * captured boot environment, then the version files, then the captured software version line. Each
 * pass appends at the count and adds nothing once the table is full, so an entry's position
 * depends on what earlier passes found and is looked up by name afterwards. Kernel text is copied
 * to a file and then reopened for parsing, so a capture has to come before its parse. Lookups scan
 * the whole table, not just the filled part, which is why it must be cleared before filling.
 */
#include "environment/environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/new_file.h"
#include "base/unique_fd.h"
#include "control/process_control.h"
#include "environment/inifile.h"
#include "logging/rl_log.h"
#include "result_codes/upd_msg.h"

namespace {

// Boot-environment variables the table keeps; the rest are passed over.
constexpr const char* kKeptTextNames[] = {"MID_VERSION", "SW_OEM", "SW_protect", "Mtd2Version"};

bool is_kept_text(const char* name) {
    for (const char* kept : kKeptTextNames) {
        if (std::strcmp(name, kept) == 0) {
            return true;
        }
    }
    return false;
}

// "mtd0" .. "mtd9": one digit after "mtd" and nothing more.
bool is_mtd_name(const char* name) {
    // The tests run left to right and stop at the first failure, so a short name is not read past
    // its NUL. "mtd10" fails on name[4].
    return std::strncmp(name, "mtd", 3) == 0 && name[3] >= '0' && name[3] <= '9' && name[4] == '\0';
}

// Both fields are cut to fit and always terminated; bytes after the terminator keep what the entry
// held before.
void store_text(env_info* entry, const char* name, const char* value) {
    std::snprintf(entry->name, sizeof entry->name, "%s", name);
    std::snprintf(entry->value, sizeof entry->value, "%s", value);
}

bool file_has_data(const char* path) {
    struct stat st;
    // lstat judges the path itself, so a link to a file with data does not count.
    return lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    // The terminating NUL also lands here, which is what stops the digit loops at the end of the
    // text.
    return -1;
}

// One "%x" conversion: blanks, an optional sign, an optional 0x prefix, hex
// digits. Returns true with the number when digits were there; *at moves past
// them. A number beyond 32 bits is no address of this device and reads as 0.
bool scan_hex(const char** at, uint32_t* number) {
    const char* p = *at;
    while (is_blank(*p)) {
        ++p;
    }
    // The sign is applied modulo 2^32: "-1" gives 0xFFFFFFFF.
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // The prefix is skipped only when a hex digit follows. In "0xg" the 0 itself is the number and
    // the scan stops at the x.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hex_digit(p[2]) >= 0) {
        p += 2;
    }
    if (hex_digit(*p) < 0) {
        // Neither *at nor *number has been changed here, so the caller keeps its preset value.
        return false;
    }
    uint64_t value = 0;
    bool overflow = false;
    for (; hex_digit(*p) >= 0; ++p) {
        value = value * 16 + static_cast<uint64_t>(hex_digit(*p));
        // Restarting from 0 keeps the 64-bit value from wrapping on a long run of digits, while
        // the loop still steps over all of them. The flag then forces the result to 0.
        if (value > 0xFFFFFFFFu) {
            overflow = true;
            value = 0;
        }
    }
    *number = overflow ? 0u : static_cast<uint32_t>(negative ? 0u - value : value);
    *at = p;
    return true;
}

// Handles one boot-environment line of len characters (line feed removed).
void handle_env_line(const char* line, size_t len, env_info* table, int* count) {
    if (*count >= kEnvTableSize) {
        rl_log_err("env data too many\n");
        return;
    }
    // The reader caps len at kEnvLineLimit, so equality here stands for every longer line too.
    if (len >= static_cast<size_t>(kEnvLineLimit)) {
        rl_log_err("env data too long\n");
        return;
    }
    // For "mtd1 0x90020000,0x90400000" len is 26 and sep stops at 4, which leaves a value of 26 -
    // 4 - 1 = 21 characters.
    size_t sep = 0;
    while (sep < len && line[sep] != ' ' && line[sep] != '\t') {
        ++sep;
    }
    if (sep == len) {
        rl_log_err("invalid env\n");
        return;
    }
    if (sep >= static_cast<size_t>(kEnvNameSize)) {
        rl_log_err("env name too long\n");
        return;
    }
    // Just one separator is dropped; further blanks stay at the front of the value. The
    // subtraction cannot go below zero because sep < len was established above.
    const size_t value_len = len - sep - 1;
    if (value_len >= static_cast<size_t>(kEnvValueSize)) {
        rl_log_err("env value too long\n");
        return;
    }
    char name[kEnvNameSize];
    char value[kEnvValueSize];
    std::memcpy(name, line, sep);
    name[sep] = '\0';
    std::memcpy(value, line + sep + 1, value_len);
    value[value_len] = '\0';
    rl_log_debug("pvar:%s pval:%s\n", name, value);
    if (is_kept_text(name)) {
        store_text(&table[(*count)++], name, value);
        return;
    }
    if (is_mtd_name(name)) {
        uint32_t start_addr = 0;
        uint32_t end_addr = 0;
        // A blank value leaves before the count advances, so it takes up no entry.
        if (env_parse_region(value, &start_addr, &end_addr) != 0) {
            return;
        }
        env_info* entry = &table[(*count)++];
        // The region covers only the first 8 bytes of the value, so the rest is cleared first.
        std::memset(entry, 0, sizeof *entry);
        std::snprintf(entry->name, sizeof entry->name, "%s", name);
        entry->set_region(start_addr, end_addr);
    }
}

}  // namespace

int env_parse_region(const char* value, uint32_t* start_addr, uint32_t* end_addr) {
    const char* p = value;
    while (is_blank(*p)) {
        ++p;
    }
    if (*p == '\0') {
        return -1;
    }
    *start_addr = 0;
    *end_addr = 0;
    if (!scan_hex(&p, start_addr)) {
        // A value such as ",20" ends here as region 0, 0 and still counts as read.
        return 0;
    }
    if (*p == ',') {
        ++p;
        // The result is not needed: without digits after the comma, end_addr keeps the 0 set
        // above. The comma must directly follow the first number, so "10 ,20" also leaves the end
        // at 0.
        scan_hex(&p, end_addr);
    }
    return 0;
}

namespace {

// A new regular file at path for a capture: the shell's ">" would follow a
// link planted at the fixed path and overwrite its target as root.
upg::UniqueFd create_capture_file(const char* path) {
    upg::UniqueFd fd = upg::create_new_file(path, O_WRONLY, 0644);
    if (!fd) {
        rl_log_err("%s cannot be created: %s\n", path, std::strerror(errno));
    }
    return fd;
}

// One run of "/tmp/bin/cat SOURCE > FILE", the redirect made here into a new
// regular file. A system(3) status, or -1 when the file or the child cannot
// be made.
int capture_once(const char* source, const char* file) {
    const upg::UniqueFd fd = create_capture_file(file);
    if (!fd) {
        return -1;
    }
    char command[512];
    std::snprintf(command, sizeof command, "/tmp/bin/cat %s", source);
    return shell_with_output(command, fd.get());
}

}  // namespace

int env_capture(const char* source, const char* file) {
    // The command text as the device has always logged it.
    char command[512];
    std::snprintf(command, sizeof command, "/tmp/bin/cat %s > %s", source, file);
    for (int run = 0; run < 5; ++run) {
        rl_log_info("shellcmd:%s\n", command);
        if (system_return_check(capture_once(source, file)) < 0) {
            return -1;
        }
        // An empty file means another run, and each run starts with a newly created file.
        if (file_has_data(file)) {
            break;
        }
    }
    // Reached even when all five runs left the file empty; the parser then decides what an empty
    // file means.
    return 0;
}

FILE* env_open_captured(const char* path) {
    upg::UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    // The check uses the open descriptor, so it describes the very file that will be read,
    // whatever happens to the path.
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return nullptr;
    }
    // If fdopen fails, fd still owns the descriptor and closes it on return.
    FILE* file = fdopen(fd.get(), "r");
    if (file != nullptr) {
        fd.release();  // the stream owns it now
    }
    return file;
}

int env_parse_boot_file(const char* path, env_info* table, int* count) {
    const CapturedFile owned(env_open_captured(path));
    FILE* const file = owned.get();
    if (file == nullptr) {
        return UPD_MSG_READ_ENV_FAILED;
    }
    // Keep the first kEnvLineLimit characters of a line and count the rest:
    // a longer line is dropped as a whole.
    char line[kEnvLineLimit + 1];
    size_t len = 0;
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
        // The line feed is what hands a line over, so text after the last one adds no entry.
        if (c == '\n') {
            handle_env_line(line, len, table, count);
            len = 0;
            continue;
        }
        // Once len reaches 150 it stays there and further characters overwrite line[150]. A line
        // of 200 characters thus arrives with len 150 and is refused.
        if (len < sizeof line) {
            line[len] = static_cast<char>(c);
        }
        if (len < static_cast<size_t>(kEnvLineLimit)) {
            ++len;
        }
    }
    return 0;
}

void env_read_version_files(env_info* table, int* count, const char* app, const char* basic,
                            const char* root) {
    struct Source {
        const char* key;
        const char* file;
    };
    const Source sources[] = {
        {"RomVersion", app}, {"Mtd6Version", app}, {"Mtd5Version", basic}, {"Mtd0Version", root}};
    for (const Source& source : sources) {
        if (*count >= kEnvTableSize) {
            return;
        }
        char value[kEnvValueSize] = {};
        // Only 1 means the key was found; a missing file or key takes up no entry.
        if (read_profile_string("Version", source.key, value, sizeof value, nullptr, source.file) ==
            1) {
            store_text(&table[(*count)++], source.key, value);
            rl_log_debug("%s:%s\n", source.key, value);
        }
    }
}

int env_parse_software_file(const char* path, env_info* table, int* count) {
    char line[149] = {};
    {
        const CapturedFile file(env_open_captured(path));
        if (file == nullptr) {
            return UPD_MSG_READ_ENV_FAILED;
        }
        // At most 148 characters are read, so a comma further along is not seen. An empty file
        // becomes an empty line and fails the comma test below.
        if (std::fgets(line, sizeof line, file.get()) == nullptr) {
            line[0] = '\0';
        }
    }
    char* comma = std::strchr(line, ',');
    if (comma == nullptr) {
        return UPD_MSG_READ_ENV_FAILED;
    }
    *comma = '\0';
    // The value field holds 99 characters; a longer version text is cut there.
    if (*count < kEnvTableSize) {
        store_text(&table[(*count)++], "Mtd1Version", line);
        rl_log_debug("%s:%s\n", "Mtd1Version", table[*count - 1].value);
    }
    // A full table is no error: the version is left out and the result is still 0.
    return 0;
}

int read_env(env_info* table) {
    if (table == nullptr) {
        return -1;
    }
    int count = 0;
    if (env_capture(kBootEnvInterface, kBootEnvFile) < 0) {
        return -1;
    }
    int result = env_parse_boot_file(kBootEnvFile, table, &count);
    // On this and later failures, entries already stored stay in the table.
    if (result < 0) {
        return result;
    }
    env_read_version_files(table, &count, kAppVersionFile, kBasicVersionFile, kRootVersionFile);
    if (env_capture(kSoftwareVersionInterface, kSoftwareVersionFile) < 0) {
        return -1;
    }
    return env_parse_software_file(kSoftwareVersionFile, table, &count);
}

int get_mtd_info(const env_info* table, const char* name, unsigned* index) {
    if (table == nullptr || name == nullptr || index == nullptr) {
        return -1;
    }
    for (unsigned i = 0; i < static_cast<unsigned>(kEnvTableSize); ++i) {
        // Duplicates are possible and the lowest position wins. The length limit keeps the
        // comparison inside the name field. An empty name matches the first free entry.
        if (std::strncmp(table[i].name, name, sizeof table[i].name) == 0) {
            *index = i;
            return 0;
        }
    }
    return -1;
}

int env_text_int(const env_info* table, const char* name) {
    unsigned index = 0;
    if (get_mtd_info(table, name, &index) != 0) {
        return 0;
    }
    const char* p = table[index].value;
    // The end bound matters for mtdN entries, whose value holds raw region bytes rather than text.
    const char* end = p + sizeof table[index].value;
    while (p < end && is_blank(*p)) {
        ++p;
    }
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    // Wrapping arithmetic: an out-of-range text gives its low 32 bits, never
    // undefined behaviour.
    uint32_t value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        value = value * 10u + static_cast<uint32_t>(*p - '0');
    }
    // "4294967297" comes out as 1, and "-5" wraps to 0xFFFFFFFB and converts back to -5.
    return static_cast<int>(negative ? 0u - value : value);
}
