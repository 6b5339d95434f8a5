/*
 * Turns argv into a render_args, or into a sentence that says what is wrong with it. parse_args
 * walks the options with getopt_long and hands each to take_option, which stores the value or
 * passes it to a parser that checks its range, and the first bad value ends the walk. Demands
 * between options are checked only after the walk, since options may come in any order. Frame
 * positions rest on scene_frames, so a --frame or --clip is checked against the scenes' real
 * lengths.
 */
#include "render/args.hpp"

#include <getopt.h>

#include <string_view>

#include "driver/main.hpp"
#include "headless/frames.hpp"
#include "render/video_module.hpp"

// The limits and defaults in this text are typed by hand, while the code takes them from max_bars,
// max_video_scale, icon_min, icon_max and the initial values in render_args. A change to one of
// those needs a change here.
const char render_usage[] =
    "Usage: lumova-render [OPTION]...\n"
    "Plays Lumova's nine scenes without a window or sound device and writes\n"
    "what they show and play.\n"
    "\n"
    "      --frame=S:F    write frame F (from 0) of scene S (1 to 9) as a PNG\n"
    "                     named lumova-S-FFFF.png; may be given many times\n"
    "      --out=DIR      directory for the --frame pictures (default: .)\n"
    "      --icon=N[:X]   each --frame picture as an N x N icon instead (16 to\n"
    "                     256): the frame's 256 x 256 square from column X (0\n"
    "                     to 256, default 128), scaled down\n"
    "      --sheet=FILE   write a 3x3 contact sheet: the middle frame of each\n"
    "                     scene, full size, with its label\n"
    "      --wav=FILE     write the first N bars of the tune as a WAV file\n"
    "                     (16-bit PCM, 2 channels, 22050 Hz)\n"
    "      --bars=N       the number of bars for --wav (1 to 10000, default 16)\n"
    "      --video=FILE   write every shown frame at 20 fps with the tune from\n"
    "                     scene 2 on: FILE.mkv is lossless (FFV1 and FLAC),\n"
    "                     FILE.mp4 is for sharing (H.264 and AAC), - streams\n"
    "                     Matroska\n"
    "      --scale=N      each pixel of the video as an N x N block (1 to 8, a\n"
    "                     .mkv to 6; default 1)\n"
    "      --clip=S:F:N   the video holds only the N frames from frame F of\n"
    "                     scene S on, with the tune as it sounds there\n"
    "      --hashes       print \"S F HASH\" for every shown frame (FNV-1a, 64 bits)\n"
    "      --bench        print each scene's mean and worst frame time, then the\n"
    "                     whole run's time\n"
    "      --list         print each scene's number, label, frames and seconds\n"
    "  -v, --verbose      also print the sequence's own messages on stderr\n"
    "  -h, --help         show this text and exit\n"
    "  -V, --version      show the version and exit\n"
    "\n"
    "A FILE of - is standard output. Long options may be shortened to any\n"
    "unambiguous prefix. The scenes are played once, whatever is asked for.\n"
    "Exit status: 0 when all went well, 1 when the scenes run out of memory (they\n"
    "say so in their own words, as in the demo), 2 for a bad argument, an output\n"
    "that cannot be written, or too little memory for the outputs.\n";

// LUMOVA_VERSION has to be a string literal, as it is joined to its neighbours at compile time.
const char render_version[] =
    "lumova-render " LUMOVA_VERSION "\n"
    "Copyright (c) 2026 the Lumova authors\n"
    "License MIT: the LICENSE file, or /usr/share/doc/lumova-render/copyright.\n";

namespace {
constexpr int max_bars = 10000;

// A long option without a short form is known by an id above every char.
enum option_id : int {
    opt_frame = 256,
    opt_out,
    opt_icon,
    opt_sheet,
    opt_wav,
    opt_bars,
    opt_video,
    opt_scale,
    opt_clip,
    opt_hashes,
    opt_bench,
    opt_list,
};

// No letter is followed by a colon, so none of the short options takes a value.
const char short_options[] = "vhV";
// With a null third field, getopt_long returns the fourth as the option's id. The row of zeros
// ends the table and has to stay last.
const option long_options[] = {
    {"frame", required_argument, nullptr, opt_frame},
    {"out", required_argument, nullptr, opt_out},
    {"icon", required_argument, nullptr, opt_icon},
    {"sheet", required_argument, nullptr, opt_sheet},
    {"wav", required_argument, nullptr, opt_wav},
    {"bars", required_argument, nullptr, opt_bars},
    {"video", required_argument, nullptr, opt_video},
    {"scale", required_argument, nullptr, opt_scale},
    {"clip", required_argument, nullptr, opt_clip},
    {"hashes", no_argument, nullptr, opt_hashes},
    {"bench", no_argument, nullptr, opt_bench},
    {"list", no_argument, nullptr, opt_list},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Reads plain decimal digits only: an empty string, a sign or a space is refused. Zero passes, so
// callers that need at least 1 check that themselves. On failure v may hold a partial number.
bool parse_count(std::string_view s, long max, long& v) {
    // Nine digits reach at most 999999999, which fits a 32-bit long and later an int, so the sum
    // below cannot overflow. Leading zeros count towards the nine.
    if (s.empty() || s.size() > 9) return false;
    v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    return v <= max;
}

// An option's number from 1 to max; otherwise err says "<what> from 1 to max".
bool parse_between_1_and(std::string_view s, long max, const char* what, int& out, std::string& err) {
    long n = 0;
    if (!parse_count(s, max, n) || n < 1) {
        err = std::string(what) + " from 1 to " + std::to_string(max) + ", not '" + std::string(s) + "'";
        return false;
    }
    out = static_cast<int>(n);
    return true;
}

// "S:F" as two numbers; whether they name a frame is checked apart.
bool split_frame(std::string_view s, frame_ref& r) {
    // The first colon splits, so "5:92" gives scene 5, frame 92, while "5:9:2" fails because "9:2"
    // is not all digits. r is written only on success.
    const std::size_t colon = s.find(':');
    long scene = 0, frame = 0;
    if (colon == std::string_view::npos || !parse_count(s.substr(0, colon), 999999999, scene) ||
        !parse_count(s.substr(colon + 1), 999999999, frame))
        return false;
    r = {static_cast<int>(scene), static_cast<int>(frame)};
    return true;
}

// Whether r is a shown frame; err names the option that gave it.
bool frame_exists(const char* option, const frame_ref& r, std::string& err) {
    // The scene is checked first, so that scene_frames is asked only about scenes that exist.
    if (r.scene < 1 || r.scene > scene_count) {
        err = std::string(option) + ": there is no scene " + std::to_string(r.scene) + "; the scenes are 1 to 9";
        return false;
    }
    const int n = scene_frames(r.scene);
    // Frames count from 0, so in a scene of 100 frames 99 is the last and 100 is refused. Negative
    // numbers never get here, as parse_count takes no sign.
    if (r.frame >= n) {
        err = std::string(option) + ": scene " + std::to_string(r.scene) + " shows " + frames_text(n) + " (0 to " +
              std::to_string(n - 1) + "); there is no frame " + std::to_string(r.frame);
        return false;
    }
    return true;
}

bool parse_frame(std::string_view value, render_args& a, std::string& err) {
    frame_ref r;
    if (!split_frame(value, r)) {
        err = "--frame wants SCENE:FRAME, such as 5:92, not '" + std::string(value) + "'";
        return false;
    }
    if (!frame_exists("--frame", r, err)) return false;
    // Each --frame adds to the list in the order given, and a repeated one is kept twice.
    a.frames.push_back(r);
    return true;
}

bool parse_clip(std::string_view value, render_args& a, std::string& err) {
    // The last colon parts off the count: "9:100:60" becomes frame "9:100" and count 60. With the
    // count left out, "9:100" leaves just "9", which split_frame refuses for want of a colon.
    const std::size_t colon = value.rfind(':');
    long n = 0;
    if (colon == std::string_view::npos || !split_frame(value.substr(0, colon), a.clip_from) ||
        !parse_count(value.substr(colon + 1), 999999999, n) || n < 1) {
        err = "--clip wants SCENE:FRAME:COUNT, such as 9:100:60, not '" + std::string(value) + "'";
        return false;
    }
    if (!frame_exists("--clip", a.clip_from, err)) return false;
    const int before = sequence_index(a.clip_from), all = sequence_frames();
    // A clip may end exactly on the last frame. With 1000 frames in all and 990 before the clip, a
    // count of 10 passes, and 11 fails with 10 reported as left. left is at least 1 here, because
    // frame_exists has accepted the first frame.
    if (before + n > all) {
        const int left = all - before;
        err = "--clip runs past the last frame: " + frames_text(left) + (left == 1 ? " follows " : " follow ") +
              std::to_string(a.clip_from.scene) + ":" + std::to_string(a.clip_from.frame) + " (" +
              std::to_string(all) + " in all)";
        return false;
    }
    a.clip_frames = static_cast<int>(n);
    return true;
}

// "N[:X]": the icon's size and the column its square starts at.
bool parse_icon(std::string_view value, render_args& a, std::string& err) {
    const std::size_t colon = value.find(':');
    // left starts from the column already in a, so a value without ":X" leaves that column as it
    // is.
    long size = 0, left = a.icon_left;
    // Without a colon, substr up to npos is the whole value, so "48" and "48:0" read their size
    // alike.
    if (!parse_count(value.substr(0, colon), icon_max, size) || size < icon_min) {
        err = "--icon wants a size from " + std::to_string(icon_min) + " to " + std::to_string(icon_max) +
              ", not '" + std::string(value) + "'";
        return false;
    }
    // The column stops where the square would pass the right edge: 512 - 256 gives 256. A colon
    // with nothing after it is refused too.
    if (colon != std::string_view::npos && !parse_count(value.substr(colon + 1), screen_w - icon_square, left)) {
        err = "--icon's column wants a number from 0 to " + std::to_string(screen_w - icon_square) + ", not '" +
              std::string(value.substr(colon + 1)) + "'";
        return false;
    }
    a.icon = static_cast<int>(size);
    a.icon_left = static_cast<int>(left);
    return true;
}

// What the command line gave beyond the values in render_args.
struct given {
    // These have defaults that can also be typed, such as --bars=16, so the value alone cannot
    // show whether the option was given.
    bool out = false, bars = false, scale = false;
};

// One option with its value; false with err set when the value is wrong.
bool take_option(int c, std::string_view value, render_args& a, given& g, std::string& err) {
    switch (c) {
        case opt_frame: return parse_frame(value, a, err);
        case opt_out:
            a.out = value;
            g.out = true;
            return true;
        case opt_icon: return parse_icon(value, a, err);
        case opt_sheet: a.sheet = value; return true;
        case opt_wav: a.wav = value; return true;
        case opt_bars:
            g.bars = true;
            return parse_between_1_and(value, max_bars, "--bars wants a number of bars", a.bars, err);
        case opt_video: a.video = value; return true;
        case opt_scale:
            g.scale = true;
            return parse_between_1_and(value, max_video_scale, "--scale wants a number", a.scale, err);
        case opt_clip: return parse_clip(value, a, err);
        case opt_hashes: a.hashes = true; return true;
        case opt_bench: a.bench = true; return true;
        case opt_list: a.list = true; return true;
        // parse_args deals with 'h', 'V' and '?' before calling here, which leaves 'v' alone for
        // the default.
        default: a.verbose = true; return true;  // 'v'
    }
}

// The video's own limit on --scale, from its module. Without the module the
// run fails on the kind of video, with the reason.
bool scale_fits(const std::string& path, int scale, std::string& err) {
    std::string missing;
    const video_module* m = load_video_module(missing);
    return !m || m->scale_ok(path, scale, err);
}

// Each option needs the output it serves.
bool check_together(const render_args& a, const given& g, std::string& err) {
    if (a.wav.empty() && g.bars) {
        err = "--bars needs --wav FILE to write them to";
        return false;
    }
    // clip_frames above 0 means --clip was given, since parse_clip refuses a count of 0. With both
    // options present the message names --scale.
    if (a.video.empty() && (g.scale || a.clip_frames > 0)) {
        err = std::string(g.scale ? "--scale" : "--clip") + " needs --video FILE to write it to";
        return false;
    }
    // Asked for each video, even at the default scale, and only then, so a run without --video
    // does not load the module here.
    if (!a.video.empty() && !scale_fits(a.video, a.scale, err)) return false;
    if (a.icon > 0 && a.frames.empty()) {
        err = "--icon makes icons of the --frame pictures, but no --frame is given";
        return false;
    }
    if (g.out && a.frames.empty()) {
        err = "--out names the directory for --frame pictures, but no --frame is given";
        return false;
    }
    return true;
}
}  // namespace

// Adds the lengths of the earlier scenes to the frame number: 3:4 lies at the frames of scenes 1
// and 2 plus 4. f is not checked here.
int sequence_index(const frame_ref& f) {
    int n = f.frame;
    for (int s = 1; s < f.scene; ++s) n += scene_frames(s);
    return n;
}

// Frame 0 of the scene after the last one has every frame before it, so its index is the total.
// The loop stops short of asking for that scene's length.
int sequence_frames() { return sequence_index({scene_count + 1, 0}); }

std::string frames_text(long n) { return std::to_string(n) + (n == 1 ? " frame" : " frames"); }

// getopt_long reports unknown, ambiguous and incomplete options itself,
// under argv[0].
parsed parse_args(int argc, char** argv, render_args& a, std::string& err) {
    // getopt_long may reorder the array it scans, so it gets a copy of the pointers and the
    // caller's argv keeps its order. argc has to be at least 1, because args[0] is overwritten
    // next.
    std::vector<char*> args(argv, argv + argc);
    char name[] = "lumova-render";
    args[0] = name;
    args.push_back(nullptr);
    // optind is global to the process; setting it makes a further call start at the first argument
    // again.
    optind = 1;
    given g;
    for (int c; (c = getopt_long(argc, args.data(), short_options, long_options, nullptr)) != -1;) {
        // Help and version end the walk at once: what follows them is not read, but a bad option
        // before them has already won.
        if (c == 'h') return parsed::help;
        if (c == 'V') return parsed::version;
        // An option without a value leaves optarg null, from which no string_view may be built,
        // hence the "". On '?' take_option is not called and err stays empty, as getopt_long has
        // printed the message.
        if (c == '?' || c == ':' || !take_option(c, optarg ? optarg : "", a, g, err)) return parsed::usage_error;
    }
    // getopt_long normally moves arguments that are not options to the end, so a stray word is
    // found here even when options followed it. Just the first is named.
    if (optind < argc) {
        err = "unexpected argument '" + std::string(args[optind]) + "'";
        return parsed::usage_error;
    }
    return check_together(a, g, err) ? parsed::run : parsed::usage_error;
}
