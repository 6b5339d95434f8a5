#include "render/video_module.hpp"

// Built without FFmpeg's libraries: there is no module to load.
const video_module* load_video_module(std::string& err) {
    err = "--video is not built in (this lumova-render was built without FFmpeg's libraries)";
    return nullptr;
}
