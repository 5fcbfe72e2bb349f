// The files a run's set-up makes, each checked: a step that fails (a full
// TMPDIR, a folder that cannot be written) ends the run with the one-line
// set-up error that names the path, never a device made only in part.
#pragma once

#include <sys/types.h>

#include <string>

namespace devsim {

// path and the folders above it (0755).
void make_folder(const std::string& path);
// text written to path (made or replaced) with mode.
void put_file(const std::string& path, const std::string& text, mode_t mode = 0644);
// A file at path with text, its folders made first.
void put_file_in_folders(const std::string& path, const std::string& text, mode_t mode = 0644);
// A link at path to target.
void put_link(const std::string& target, const std::string& path);
// A FIFO at path with mode (whatever the umask).
void put_fifo(const std::string& path, mode_t mode);
// path's mode, whatever the umask made it.
void set_mode(const std::string& path, mode_t mode);

}  // namespace devsim
