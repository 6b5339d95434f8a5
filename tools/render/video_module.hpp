#pragma once
#include <string>

#include "render/video.hpp"

// The video writer and FFmpeg's libraries (with theirs, more than a hundred
// shared objects) live in a module that lumova-render loads only when a
// video is asked for; every other run starts without them. The module's one
// entry point, video_module_entry, returns its calls; a writer is an opaque
// handle between open and close.
struct video_module {
    std::size_t (*tune_bytes)(int frames, int start_frame);
    bool (*kind_ok)(const std::string& path, std::string& err);
    bool (*scale_ok)(const std::string& path, int scale, std::string& err);
    // Null with err set when the file cannot be begun.
    void* (*open)(const std::string& path, int scale, const video_tune& tune, std::string& err);
    bool (*frame)(void* writer, const pixel* px, std::string& err);
    bool (*finish)(void* writer, std::string& err);
    void (*close)(void* writer);  // drops an unfinished file
};

constexpr char video_module_entry[] = "lumova_video_module";
