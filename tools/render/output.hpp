#pragma once
#include <cstdio>
#include <string>

// Output files appear complete or not at all: an absent path or a regular
// file is written under a temporary name beside its final one (symlinks
// followed to their end) and renamed into place by commit, keeping an
// existing file's mode. Anything else (a FIFO, a device, /dev/stdout, a file
// with other hard links) is opened and written in place. The name "-" is
// standard output, written as it goes.

std::string errtext(int e);
// "cannot write 'path': what", or "write error: what" for standard output.
std::string write_failure(const std::string& path, const std::string& what);

// Every signal that would end the tool, and an exit() before they are
// committed, removes the files being staged first; signals the caller set
// to be ignored stay ignored.
void drop_staged_on_signals();

class staged_file {
public:
    staged_file() = default;
    staged_file(const staged_file&) = delete;
    staged_file& operator=(const staged_file&) = delete;
    ~staged_file() { drop(); }
    // readable: a regular file is opened for reading as well (a pass that
    // reads back what it wrote).
    bool open(const std::string& path, std::string& err, bool readable = false);
    std::FILE* get() const { return f_; }
    bool commit(std::string& err);

private:
    // A temporary file beside base in dir, recorded for the signal handler:
    // its descriptor, or -1 with errno set.
    int stage(const std::string& dir, const std::string& base, int access);
    void drop();

    std::FILE* f_ = nullptr;
    int dir_ = -1;   // directory of the final name, while staging
    int slot_ = -1;  // the signal handler's record of the temporary name
    std::string tmp_, base_;  // temporary and final name within dir_
    std::string path_;        // as given, for messages
    bool stdout_ = false;     // "-": stdout, neither closed nor renamed
};

// Fail early, before the scenes run, for a place no file can be written to.
bool check_dir(const std::string& dir, std::string& err);
bool check_file(const std::string& path, std::string& err);
// Standard output can be written to (it was not closed at the start).
bool check_stdout(std::string& err);

// The file an output path ends in, equal for two paths that name one file:
// its device and inode when it exists, the resolved directory and name when
// it is still to be made.
std::string file_identity(const std::string& path);
