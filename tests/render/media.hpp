#pragma once
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

#include "base/pixel.hpp"

// Videos read back with libavformat and libavcodec, as a player reads them.

struct stream_info {
    std::string codec;
    int w = 0, h = 0;
    AVRational rate{0, 1};
    int count = 0;               // frames decoded (sound: samples)
    double first = -1, end = 0;  // seconds: first timestamp, end of the last frame
};

struct media {
    std::string error;
    stream_info video, sound;
    double duration = 0;  // the container's
    std::string samples;  // 16-bit integer sound as little-endian bytes
};

using frame_fn = std::function<void(int index, double t, const std::vector<pixel>& px, int w, int h)>;

// Decodes path; each picture reaches on_frame as 0x00RRGGBB words
// (pictures in YUV through BT.709).
media decode(const std::string& path, const frame_fn& on_frame);

// What every shared video holds, scaled by 2: H.264 and AAC, 1024 x 512,
// frames at 20 a second, and sound to the end of the last one.
void expect_mp4_at_scale_2(const media& m, int frames);

// The top-level box types of an MP4 file, in order.
std::vector<std::string> mp4_boxes(const std::string& path);
