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
