#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/pixel.hpp"

// The video writer and FFmpeg's libraries (with theirs, more than a hundred
// shared objects) live in a module, lumova-video.so, that lumova-render
// loads only when a video is asked for; every other run starts without
// them. What crosses between the two, both ways:
//
// - Program to module: one symbol, video_module_entry, which returns the
//   module's calls (struct video_module below); a writer is an opaque
//   handle between open and close. The module shows nothing else.
// - Module to program: the output files' calls of render/output.hpp,
//   staged_file, errtext and write_failure, which the program exports for
//   it (video_module.exports, on the program's link line). A video is thus
//   staged in the program's own record of temporary files, and a signal
//   that ends the program removes it. The module takes nothing else.
// - Both are built with what this header defines.

constexpr int video_fps = 20;
constexpr int tune_rate = 22050;  // stereo frames per second, 4 bytes each
constexpr int max_video_scale = 8;

// The tune's first sample under video frame frame.
constexpr std::int64_t video_sample_at(std::int64_t frame) { return frame * tune_rate / video_fps; }

// The bytes of tune that frames frames need when it starts at start_frame.
constexpr std::size_t video_tune_bytes(int frames, int start_frame) {
    return frames <= start_frame ? 0 : static_cast<std::size_t>(video_sample_at(frames) - video_sample_at(start_frame)) * 4;
}

// The player's bytes, 16-bit little-endian stereo, from frame start_frame
// on; the caller keeps them alive until finish. A video's sound ends with
// its last frame, so bytes past that are not used.
struct video_tune {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    int start_frame = 0;
};

// The module's calls: the writer of render/video.hpp behind plain pointers.
struct video_module {
    bool (*kind_ok)(const std::string& path, std::string& err);
    bool (*scale_ok)(const std::string& path, int scale, std::string& err);
    // Null with err set when the file cannot be begun.
    void* (*open)(const std::string& path, int scale, const video_tune& tune, std::string& err);
    bool (*frame)(void* writer, const pixel* px, std::string& err);
    bool (*finish)(void* writer, std::string& err);
    void (*close)(void* writer);  // drops an unfinished file
};

constexpr char video_module_entry[] = "lumova_video_module";

// The program's side: the module's calls, loaded at the first call that
// succeeds and kept; null with err set (the reason, naming --video) when
// this build has no module or it cannot be loaded.
const video_module* load_video_module(std::string& err);
