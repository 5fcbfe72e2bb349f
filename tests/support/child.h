// Runs a piece of code in a child process with its standard output in a file
// of its own, so that each case starts from fresh globals, may end the process
// (signals, exits) and may run beside other cases.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace testsupport {

struct Child {
    pid_t pid = -1;
    std::string out_path;
    int status = -1;  // wait status
    std::string out;  // what the child printed
};

// Starts body in a child; its return value is the child's exit code.
inline Child start_child(const std::function<int()>& body) {
    Child c;
    char name[] = "/tmp/child-out.XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) {
        return c;
    }
    c.out_path = name;
    fflush(stdout);
    c.pid = fork();
    if (c.pid == 0) {
        dup2(fd, STDOUT_FILENO);
        close(fd);
        const int rc = body();
        fflush(stdout);
        _exit(rc);
    }
    close(fd);
    return c;
}

// Waits for the child and collects its output.
inline Child& finish_child(Child& c) {
    if (c.pid > 0) {
        while (waitpid(c.pid, &c.status, 0) < 0 && errno == EINTR) {
        }
    }
    if (FILE* f = fopen(c.out_path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
            c.out.append(buf, n);
        }
        fclose(f);
        unlink(c.out_path.c_str());
    }
    return c;
}

inline Child run_child(const std::function<int()>& body) {
    Child c = start_child(body);
    return finish_child(c);
}

// Number of non-overlapping occurrences of needle in text.
inline int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

// Writes an executable shell script.
inline bool write_script(const std::string& path, const std::string& body) {
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    fprintf(f, "#!/bin/sh\n%s\n", body.c_str());
    fclose(f);
    return chmod(path.c_str(), 0755) == 0;
}

// Lines in a file (0 when it does not exist).
inline int line_count(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        return 0;
    }
    int n = 0;
    for (int ch; (ch = fgetc(f)) != EOF;) {
        n += ch == '\n';
    }
    fclose(f);
    return n;
}

}  // namespace testsupport
