#pragma once
#include <cstdio>
#include <string>

// Output files appear complete or not at all: each is written under a
// temporary name beside its final one and renamed into place by commit.

std::string errtext(int e);

// Removes the file being staged, then ends the process by sig as it would
// have ended without the handler.
void drop_staged(int sig);

class staged_file {
public:
    ~staged_file() { drop(); }
    bool open(const std::string& path, std::string& err);
    std::FILE* get() const { return f_; }
    bool commit(std::string& err);

private:
    void drop();

    std::FILE* f_ = nullptr;
    std::string tmp_;
    std::string final_;
};

// Fail early, before the scenes run, for a place no file can be written to.
bool check_dir(const std::string& dir, std::string& err);
bool check_file(const std::string& path, std::string& err);
