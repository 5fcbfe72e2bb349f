/*
 * Builds one retry file out of the matching configuration files of a folder, for devices whose
 * installed RomVersion has a third number below 4. config_autop_in first checks the version and
 * that the retry file does not exist yet, then has collect_files list the sources. Each source is
 * copied in by the program itself, while the creation of the file, the separators and the closing
 * edits go through shell commands. The retry file doubles as the marker that the work was done, so
 * the order of listing, creating and appending matters.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/unique_fd.h"
#include "control/process_control.h"
#include "logging/rl_log.h"
#include "postconfig/postconfig.h"

namespace {

bool ends_with_char(const char* name, char last) {
    const size_t n = std::strlen(name);
    return n > 0 && name[n - 1] == last;
}

// The files of source_dir to gather, in directory order: regular files (not
// followed through a link) with a matching name, at most ten.
int collect_files(const char* source_dir, char (*paths)[kAutopPathSize]) {
    DIR* dir = opendir(source_dir);
    // -1 is kept apart from 0 files: after -1 the caller creates no retry file, so a later call
    // can try again.
    if (dir == nullptr) {
        rl_log_err("open /tmp failed!\n");
        return -1;
    }
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (count >= kAutopMaxFiles) {
            break;
        }
        char path[kAutopPathSize];
        // The two parts are joined without a separator, so source_dir has to end in '/'. A path of
        // 255 characters still fits, one of 256 is skipped.
        const int n = std::snprintf(path, sizeof path, "%s%s", source_dir, entry->d_name);
        if (n < 0 || n >= kAutopPathSize) {
            continue;  // would not fit with its NUL
        }
        struct stat st {};
        if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        if (!autop_name_matches(entry->d_name)) {
            continue;
        }
        std::memcpy(paths[count], path, sizeof path);
        ++count;
    }
    closedir(dir);
    return count;
}

// write may take only part of the data, so the rest is offered again; a result of 0 counts as
// failure, which keeps the loop from spinning.
bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// "phone.cfg" passes and "phone.cfg.bak" does not, but "phone.cfg.log" passes too, as the
// extension may stand anywhere before the final letter.
bool autop_name_matches(const char* name) {
    return (std::strstr(name, ".cfg") != nullptr && ends_with_char(name, 'g')) ||
           (std::strstr(name, ".conf") != nullptr && ends_with_char(name, 'f'));
}

int autop_append_file(int out_fd, const char* path) {
    // Not through a link planted after the directory was read.
    upg::UniqueFd in(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!in) {
        return -1;
    }
    // Judges the file actually opened, not the name. O_NONBLOCK lets the open of a FIFO return at
    // once, so that it is refused here instead of waiting for a writer.
    struct stat st {};
    if (fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            return 0;
        }
        if (!write_all(out_fd, buffer, static_cast<size_t>(n))) {
            return -1;
        }
    }
}

void config_autop_in(const env_info* table, const char* source_dir, const char* retry_file) {
    int a = 0, b = 0, c = 0, d = 0;
    if (!postconfig_rom_version(table, &a, &b, &c, &d)) {
        rl_log_info("RomVersion env isnot exist!\n");
        return;
    }
    if (c >= 4) {
        return;
    }
    // Its existence alone (a link too) means the work was done.
    struct stat st {};
    if (lstat(retry_file, &st) == 0) {
        rl_log_err("%s is exist", retry_file);
        return;
    }
    char paths[kAutopMaxFiles][kAutopPathSize];
    const int count = collect_files(source_dir, paths);
    if (count < 0) {
        return;
    }

    char command[2 * kAutopPathSize];
    std::snprintf(command, sizeof command, "touch %s", retry_file);
    system_ex(command, 3, 1);
    // With no matching file the loop is skipped, yet the retry file exists and gets the final
    // setting, so later calls stop early.
    for (int k = 0; k < count; ++k) {
        // The program appends the content itself: a file name in /tmp is
        // anyone's choice and never reaches a shell.
        upg::UniqueFd out(open(retry_file, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
        if (!out || autop_append_file(out.get(), paths[k]) != 0) {
            rl_log_err("%s append failed!\n", paths[k]);
        }
        out.reset();
        // Ends the last line of a source that lacks a newline, so that the next text does not run
        // into it.
        std::snprintf(command, sizeof command, "echo \"  \" >> %s", retry_file);
        system_ex(command, 3, 1);
    }
    // Blanks every line with "url" in either case after at least one other character, so it must
    // follow the last append.
    std::snprintf(command, sizeof command, "sed -i \"/.[u,U][r,R][l,L]/ c\\   \"  %s", retry_file);
    system_ex(command, 3, 1);
    std::snprintf(command, sizeof command, "echo \"Config.Autoprovision.Reboot.Enable = 1 \" >> %s",
                  retry_file);
    system_ex(command, 3, 1);
    rl_log_err("config ok");
}

void config_autop(const env_info* table) {
    config_autop_in(table, kAutopSourceDir, kAutopRetryFile);
}
