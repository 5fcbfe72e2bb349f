// Whole-file reading and writing for the host tools and tests.
#pragma once

#include <sys/types.h>

#include <string>

namespace hostutil {

// Reads the whole file at path (any kind: a regular file, a /proc file, a
// pipe) into out. Returns false, with out empty, when it cannot be opened or
// a read fails.
bool read_file(const std::string& path, std::string& out);

// What read_regular_file found at a path.
enum class RegularRead { ok, unreadable, not_regular, too_large };

// Reads the regular file at path whole when it holds at most max_bytes, into
// out. The file is opened without waiting and judged on what was opened, not
// on a look at the path before: a FIFO or a device put at the path never
// holds the reader. unreadable leaves errno as the failing call set it.
RegularRead read_regular_file(const std::string& path, size_t max_bytes, std::string& out);

// The tools' reader of a file they are given (a pack, a profile, a fleet, a
// report): read_regular_file with its one-line refusal, which names the input
// as "WHAT PATH: not a regular file", "WHAT PATH: larger than N MiB" or
// "WHAT PATH: cannot read it (reason)". With out null the file is judged and
// not kept (a pack that a child run reads itself).
bool read_input(const std::string& what, const std::string& path, size_t max_bytes,
                std::string* out, std::string& error);

// Whether a tool may write its output (a report, a page) at path, judged
// before a long run: the folder exists and is writable, and path is absent
// or a regular file. A device node, a FIFO or a folder there is refused (an
// output written by rename would replace /dev/null for every process).
// false and the one-line reason, naming path.
bool output_place(const std::string& path, std::string& error);

// Makes the file at path hold text, creating it with mode or truncating it.
// A regular file ends with mode also when it existed before (a script made
// executable on a second run); a device node such as /dev/null keeps its own.
bool write_file(const std::string& path, const std::string& text, mode_t mode = 0644);

// Replaces the file at path with one holding text, by writing path + ".new"
// and renaming it over path: a reader sees the old text or the new, never a
// part. False (and no ".new" left behind) when either step fails.
bool write_file_atomic(const std::string& path, const std::string& text);

}  // namespace hostutil
