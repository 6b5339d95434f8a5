/*
 * Makes a test's directory with mkdtemp, lists and removes it, and makes device nodes.
 */
#include "support/scratch.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

scratch_dir::scratch_dir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp writes the unique name into tmpl itself; when it fails, path_ stays empty and the
    // destructor removes nothing.
    if (mkdtemp(tmpl.data())) path_ = tmpl;
}

scratch_dir::~scratch_dir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> scratch_dir::entries() const {
    std::vector<std::string> names;
    std::error_code ignored;
    // A directory that cannot be opened gives the end iterator, so the list is empty.
    for (const auto& e : std::filesystem::directory_iterator(path_, ignored)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

const char* const no_device_nodes = "mknod is not permitted here: only root may make device nodes";

bool make_char_device(const std::string& path, unsigned major, unsigned minor) {
    // The umask still cuts 0666: under 022 the node gets 0644.
    return mknod(path.c_str(), S_IFCHR | 0666, makedev(major, minor)) == 0;
}
