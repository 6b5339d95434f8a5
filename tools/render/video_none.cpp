/*
 * Keeps the video writer's interface linkable while refusing every video: open fails through
 * video_kind_ok, so no impl is ever made.
 */
#include "render/video.hpp"

// Built without FFmpeg's libraries: the writer only says so.

std::size_t video_tune_bytes(int, int) { return 0; }

bool video_kind_ok(const std::string&, std::string& err) {
    err = "--video is not built in (this lumova-render was built without FFmpeg's libraries)";
    return false;
}

// Passes every scale, leaving the refusal and its reason to video_kind_ok.
bool video_scale_ok(const std::string&, int, std::string&) { return true; }

// Empty but complete, as unique_ptr's deleter needs.
struct video_writer::impl {};

video_writer::video_writer() = default;
video_writer::~video_writer() = default;

bool video_writer::open(const std::string& path, int, const video_tune&, std::string& err) {
    return video_kind_ok(path, err);
}

bool video_writer::frame(const pixel*, std::string&) { return false; }
bool video_writer::finish(std::string&) { return false; }
