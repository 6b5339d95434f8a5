#pragma once
#include <string>
#include <vector>

// A fresh directory under /tmp for one test, removed with all it holds.
class scratch_dir {
public:
    explicit scratch_dir(const std::string& prefix = "lumova-test");
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // The names it holds, sorted.
    std::vector<std::string> entries() const;

private:
    std::string path_;
};

// A character device node of the test's own, as /dev/null is 1,3 and
// /dev/full 1,7, so that no test aims at the system's. False where mknod is
// not permitted; no_device_nodes is the reason a case then skips with.
bool make_char_device(const std::string& path, unsigned major, unsigned minor);
extern const char* const no_device_nodes;
