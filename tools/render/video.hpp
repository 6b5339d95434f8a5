#pragma once
#include <memory>
#include <string>

#include "base/pixel.hpp"
#include "render/video_module.hpp"

// The shown frames and the tune as one video, through FFmpeg's libraries:
// the module's side of render/video_module.hpp. The file's extension picks
// the kind: ".mkv" keeps everything exact (FFV1 on the frames' own
// 0x00RRGGBB words, the player's bytes as FLAC), ".mp4" is for sharing
// (H.264 yuv420p at CRF 18 and AAC, index at the front).

// FFV1 reserves 148 bytes a pixel for each packet, 1.2 GB at scale 8.
constexpr int max_mkv_scale = 6;

// False with err set when path names no kind of video this build writes.
bool video_kind_ok(const std::string& path, std::string& err);
// False with err set when that kind is not written at scale (the largest
// scales of a .mkv would take more than 1 GB).
bool video_scale_ok(const std::string& path, int scale, std::string& err);

class video_writer {
public:
    video_writer();
    ~video_writer();  // drops an unfinished file
    video_writer(const video_writer&) = delete;
    video_writer& operator=(const video_writer&) = delete;

    // Each pixel becomes a scale x scale block (see video_scale_ok).
    bool open(const std::string& path, int scale, const video_tune& tune, std::string& err);
    // The next frame, screen_w x screen_h pixels, rows pitch apart.
    bool frame(const pixel* px, std::string& err);
    // The sound up to the last frame, the index, then the file in place.
    bool finish(std::string& err);

private:
    struct impl;
    std::unique_ptr<impl> p_;
};
