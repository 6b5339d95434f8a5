#include "render/video_module.hpp"

#include <memory>

#include "render/video.hpp"

// The module's side: the writer of video.cpp behind plain calls. Everything
// here but the entry point stays inside the module.

namespace {
void* open(const std::string& path, int scale, const video_tune& tune, std::string& err) {
    auto w = std::make_unique<video_writer>();
    return w->open(path, scale, tune, err) ? w.release() : nullptr;
}

bool frame(void* w, const pixel* px, std::string& err) { return static_cast<video_writer*>(w)->frame(px, err); }
bool finish(void* w, std::string& err) { return static_cast<video_writer*>(w)->finish(err); }
void close(void* w) { delete static_cast<video_writer*>(w); }

const video_module calls = {video_kind_ok, video_scale_ok, open, frame, finish, close};
}  // namespace

extern "C" [[gnu::visibility("default")]] const video_module* lumova_video_module() { return &calls; }
