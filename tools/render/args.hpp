#pragma once
#include <string>
#include <vector>

#include "render/icon.hpp"

// lumova-render's command line: the options, each value checked as it is
// read, and what options ask of each other. Whether the outputs asked for
// make a run is the outputs' own question (render.cpp).

extern const char render_usage[];
extern const char render_version[];

struct frame_ref {
    int scene, frame;
};

// A frame's place in the whole sequence, counted over all scenes from 0.
int sequence_index(const frame_ref& f);
int sequence_frames();

// "1 frame", "2 frames".
std::string frames_text(long n);

// What the command line asks for; a file name "" is an output not asked.
struct render_args {
    std::vector<frame_ref> frames;  // each --frame, as given
    std::string out = ".";
    int icon = 0;  // 0: whole frames
    int icon_left = (screen_w - icon_square) / 2;
    std::string sheet;
    std::string wav;
    int bars = 16;
    std::string video;
    int scale = 1;
    frame_ref clip_from{1, 0};
    int clip_frames = 0;  // 0: the whole sequence
    bool hashes = false;
    bool bench = false;
    bool list = false;
    bool verbose = false;
};

enum class parsed { run, usage_error, help, version };

// The arguments into a, with the defaults of what was not given. On a
// usage error err says what is wrong, or is empty when getopt_long has
// said so itself, under the program's name.
parsed parse_args(int argc, char** argv, render_args& a, std::string& err);
