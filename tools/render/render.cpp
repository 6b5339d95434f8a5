/*
 * Plays the scene sequence once with hooks in place of a window and a sound device, and turns what
 * passes through them into pictures, a contact sheet, a video, a WAV file, hashes and timings.
 * render_main parses the options, checks the outputs, then produces the tune before the scenes,
 * because the video is handed its sound when it is opened. During play, key_hook decides when a
 * scene may end early and frame_hook writes or collects; both share one run_state, which also
 * keeps the first failed write until play returns. The contact sheet and the end of the video come
 * last.
 */
#include "render/render.hpp"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/alloc.hpp"
#include "base/streams.hpp"
#include "driver/main.hpp"
#include "headless/frames.hpp"
#include "headless/headless.hpp"
#include "render/font.hpp"
#include "render/icon.hpp"
#include "render/output.hpp"
#include "render/png.hpp"
#include "render/progress.hpp"
#include "render/video.hpp"
#include "render/wav.hpp"
#include "sound/musik.hpp"

namespace {
const char prog[] = "lumova-render";

const char usage[] =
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

const char version[] =
    "lumova-render " LUMOVA_VERSION "\n"
    "Copyright (c) 2026 the Lumova authors\n"
    "License MIT: the LICENSE file, or /usr/share/doc/lumova-render/copyright.\n";

constexpr int max_bars = 10000;
constexpr int default_bars = 16;
constexpr int label_h = 24;  // strip under each frame of the contact sheet
constexpr int sheet_w = 3 * screen_w;
constexpr int sheet_h = 3 * (screen_h + label_h);

// ---------------------------------------------------------------- options

struct frame_ref {
    // Scenes count from 1, frames from 0.
    int scene, frame;
};

// A frame's place in the whole sequence, counted over all scenes from 0.
int sequence_index(const frame_ref& f) {
    // Scene 3, frame 5 gives 5 plus the lengths of scenes 1 and 2.
    int n = f.frame;
    for (int s = 1; s < f.scene; ++s) n += scene_frames(s);
    return n;
}

// Frame 0 of the scene after the last: the loop in sequence_index then adds up the length of every
// scene, and scene_frames is not asked about the one that does not exist.
int sequence_frames() { return sequence_index({scene_count + 1, 0}); }

// A scene's label without the blanks that pad it for the rate report.
std::string trimmed_label(int scene) {
    // The table starts at 0, scene numbers at 1.
    std::string label = scene_table[scene - 1].label;
    while (!label.empty() && label.back() == ' ') label.pop_back();
    return label;
}

// Filled by take_option one option at a time. check_together then replaces the -1 in bars and
// scale by their defaults, so code after parse_args can use both as they are.
struct render_args {
    std::vector<frame_ref> frames;
    std::string out = ".";
    bool out_given = false;
    int icon = 0;  // 0: whole frames
    int icon_left = (screen_w - icon_square) / 2;
    std::string sheet;
    std::string wav;
    int bars = -1;  // -1: not given
    std::string video;
    int scale = -1;  // -1: not given
    // The default start lets span_of work out the span the same way with and without --clip.
    frame_ref clip_from{1, 0};
    int clip_frames = 0;  // 0: the whole sequence
    bool hashes = false;
    bool bench = false;
    bool list = false;
    bool verbose = false;
};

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

const char short_options[] = "vhV";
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

// Takes plain decimal digits only, so a sign or a blank fails. The limit of 9 digits keeps the
// value at 999999999 or less, which fits a 32-bit long and int without overflow; it counts leading
// zeros too. v may have changed even when the result is false.
bool parse_count(std::string_view s, long max, long& v) {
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
    // parse_count lets 0 through, so the lower bound is tested here.
    if (!parse_count(s, max, n) || n < 1) {
        err = std::string(what) + " from 1 to " + std::to_string(max) + ", not '" + std::string(s) + "'";
        return false;
    }
    out = static_cast<int>(n);
    return true;
}

// "S:F" as two numbers; whether they name a frame is checked apart.
bool split_frame(std::string_view s, frame_ref& r) {
    // Splits at the first colon. In \"5:9:2\" the second part is \"9:2\", which parse_count
    // refuses for its colon. r is left alone on failure.
    const std::size_t colon = s.find(':');
    long scene = 0, frame = 0;
    if (colon == std::string_view::npos || !parse_count(s.substr(0, colon), 999999999, scene) ||
        !parse_count(s.substr(colon + 1), 999999999, frame))
        return false;
    r = {static_cast<int>(scene), static_cast<int>(frame)};
    return true;
}

std::string frames_text(long n) { return std::to_string(n) + (n == 1 ? " frame" : " frames"); }

// Whether r is a shown frame; err names the option that gave it.
bool frame_exists(const char* option, const frame_ref& r, std::string& err) {
    // The scene is checked first, since its number is then used to ask for its length.
    if (r.scene < 1 || r.scene > scene_count) {
        err = std::string(option) + ": there is no scene " + std::to_string(r.scene) + "; the scenes are 1 to 9";
        return false;
    }
    const int n = scene_frames(r.scene);
    // Only the upper bound needs a test: parse_count yields no negative number. A scene of 100
    // frames has 0 to 99.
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
    a.frames.push_back(r);
    return true;
}

bool parse_clip(std::string_view value, render_args& a, std::string& err) {
    // Splits at the last colon, so that \"9:100:60\" falls into \"9:100\" for split_frame and 60
    // for the count.
    const std::size_t colon = value.rfind(':');
    long n = 0;
    if (colon == std::string_view::npos || !split_frame(value.substr(0, colon), a.clip_from) ||
        !parse_count(value.substr(colon + 1), 999999999, n) || n < 1) {
        err = "--clip wants SCENE:FRAME:COUNT, such as 9:100:60, not '" + std::string(value) + "'";
        return false;
    }
    if (!frame_exists("--clip", a.clip_from, err)) return false;
    const int before = sequence_index(a.clip_from), all = sequence_frames();
    // A clip may end exactly with the sequence: of 3340 frames, one that starts at index 3300 can
    // take 40 but not 41.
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
    // Starts from the column already set, so --icon=64:0 followed by --icon=32 keeps column 0.
    long size = 0, left = a.icon_left;
    // Without a colon substr(0, npos) is the whole value, so \"64\" and \"64:0\" take the same
    // path. Nothing is stored in a until both numbers have passed.
    if (!parse_count(value.substr(0, colon), icon_max, size) || size < icon_min) {
        err = "--icon wants a size from " + std::to_string(icon_min) + " to " + std::to_string(icon_max) +
              ", not '" + std::string(value) + "'";
        return false;
    }
    if (colon != std::string_view::npos && !parse_count(value.substr(colon + 1), screen_w - icon_square, left)) {
        err = "--icon's column wants a number from 0 to " + std::to_string(screen_w - icon_square) + ", not '" +
              std::string(value.substr(colon + 1)) + "'";
        return false;
    }
    a.icon = static_cast<int>(size);
    a.icon_left = static_cast<int>(left);
    return true;
}

// What parse_args came to. help and version end the parse where they stand, so options after them
// are not looked at, while a wrong one before them still counts as an error.
enum class parsed { run, usage_error, help, version };

// One option with its value; false with err set when the value is wrong.
bool take_option(int c, std::string_view value, render_args& a, std::string& err) {
    // An option given again replaces its earlier value, except --frame, which adds to the list.
    switch (c) {
        case opt_frame: return parse_frame(value, a, err);
        case opt_out:
            a.out = value;
            // Noted apart, because \"--out=.\" cannot be told from the default by its text.
            a.out_given = true;
            return true;
        case opt_icon: return parse_icon(value, a, err);
        case opt_sheet: a.sheet = value; return true;
        case opt_wav: a.wav = value; return true;
        case opt_bars: return parse_between_1_and(value, max_bars, "--bars wants a number of bars", a.bars, err);
        case opt_video: a.video = value; return true;
        case opt_scale: return parse_between_1_and(value, max_video_scale, "--scale wants a number", a.scale, err);
        case opt_clip: return parse_clip(value, a, err);
        case opt_hashes: a.hashes = true; return true;
        case opt_bench: a.bench = true; return true;
        case opt_list: a.list = true; return true;
        // parse_args has dealt with help, version and getopt's error codes before it calls here.
        default: a.verbose = true; return true;  // 'v'
    }
}

// What the options ask for together: each needs the one it serves, and
// standard output takes one binary stream alone.
bool check_together(render_args& a, std::string& err) {
    // An empty file name counts as no file in all these tests, so \"--wav= --bars=4\" is refused
    // as well.
    if (a.wav.empty() && a.bars >= 0) {
        err = "--bars needs --wav FILE to write them to";
        return false;
    }
    // Only now, as the test above needs the -1 to know that --bars was not given.
    if (a.bars < 0) a.bars = default_bars;
    if (a.video.empty() && (a.scale >= 0 || a.clip_frames > 0)) {
        err = std::string(a.scale >= 0 ? "--scale" : "--clip") + " needs --video FILE to write it to";
        return false;
    }
    if (a.scale < 0) a.scale = 1;
    // The limit on the scale depends on the file as well, so it is tested here, when both are
    // known in whatever order they were given.
    if (!a.video.empty() && !video_scale_ok(a.video, a.scale, err)) return false;
    if (a.icon > 0 && a.frames.empty()) {
        err = "--icon makes icons of the --frame pictures, but no --frame is given";
        return false;
    }
    if (a.out_given && a.frames.empty()) {
        err = "--out names the directory for --frame pictures, but no --frame is given";
        return false;
    }
    if (a.frames.empty() && a.sheet.empty() && a.wav.empty() && a.video.empty() && !a.hashes && !a.bench &&
        !a.list) {
        err = "nothing to do";
        return false;
    }
    // Each comparison adds 0 or 1. The text outputs may share standard output among themselves,
    // but not with a binary stream.
    const int binary_out = (a.sheet == "-") + (a.wav == "-") + (a.video == "-");
    if (binary_out > 1 || (binary_out == 1 && (a.hashes || a.bench || a.list))) {
        err = "only one output can go to standard output";
        return false;
    }
    return true;
}

// getopt_long reports unknown, ambiguous and incomplete options itself,
// under argv[0]; parsed::usage_error with err empty means it has.
parsed parse_args(int argc, char** argv, render_args& a, std::string& err) {
    // A copy, so that getopt_long may reorder it and the program's name can go in as argument 0
    // without touching the caller's array.
    std::vector<char*> args(argv, argv + argc);
    char name[] = "lumova-render";
    args[0] = name;
    // argv ends with a null pointer, and the copy has to do the same; argc does not count it.
    args.push_back(nullptr);
    optind = 1;
    for (int c; (c = getopt_long(argc, args.data(), short_options, long_options, nullptr)) != -1;) {
        if (c == 'h') return parsed::help;
        if (c == 'V') return parsed::version;
        // optarg is null for an option without a value, which would not do for a string_view, so
        // an empty string stands in.
        if (c == '?' || c == ':' || !take_option(c, optarg ? optarg : "", a, err)) return parsed::usage_error;
    }
    // getopt_long moves arguments that are no options to the end of args, so the first of them is
    // at optind.
    if (optind < argc) {
        err = "unexpected argument '" + std::string(args[optind]) + "'";
        return parsed::usage_error;
    }
    return check_together(a, err) ? parsed::run : parsed::usage_error;
}

void print_list() {
    std::printf("scene  %-21s  frames  seconds\n", "label");
    int total = 0;
    for (int s = 1; s <= scene_count; ++s) {
        const std::string label = trimmed_label(s);
        const int n = scene_frames(s);
        total += n;
        // The sequence runs at 20 frames a second: 100 frames are 5.00 seconds.
        std::printf("%5d  %-21s  %6d  %7.2f\n", s, label.c_str(), n, n / 20.0);
    }
    std::printf("%5s  %-21s  %6d  %7.2f\n", "all", "", total, total / 20.0);
}

// ---------------------------------------------------------------- the run

using clock_type = std::chrono::steady_clock;

struct scene_time {
    int frames = 0;
    double sum_ms = 0.0;
    double worst_ms = 0.0;
};

// Shared by key_hook and frame_hook, which get it as their context pointer. The arrays have one
// slot more than there are scenes, so that a scene's number is its index; slot 0 stays unused.
struct run_state {
    const render_args* args = nullptr;
    // One flag per frame, or an empty vector for a scene of which no picture is wanted.
    std::vector<char> wanted[scene_count + 1];  // frames to write, per scene
    // An index as sequence_index counts it; -1 while nothing is needed.
    int last_needed = -1;                      // over all scenes, the last frame anything needs
    video_writer* video = nullptr;
    // video_from is the first frame taken, video_to the one after the last.
    int video_from = 0, video_to = 0;  // the frames it takes, counted over all scenes
    progress_line* progress = nullptr;
    // Matches sequence_index as long as no earlier scene was cut short. key_hook ends scenes only
    // when nothing later is needed or an output has failed, so the video's range can be tested
    // against it.
    int shown = 0;
    std::unique_ptr<pixel, void (*)(void*)> sheet{nullptr, std::free};
    std::vector<pixel> icon;
    int middle[scene_count + 1] = {};  // the frame each scene gives the sheet
    scene_time times[scene_count + 1];
    clock_type::time_point mark;
    std::string error;  // the first write that failed
};

std::string frame_path(const std::string& dir, int scene, int frame) {
    char name[40];
    // Scene 5, frame 92 becomes lumova-5-0092.png.
    std::snprintf(name, sizeof name, "lumova-%d-%04d.png", scene, frame);
    // An empty directory gives the bare name, not one in the root.
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Returns true to end the scene. Called with the frame about to come, it compares that frame's
// place in the whole sequence with the last one needed.
bool key_hook(void* ctx, int scene, int frame) {
    run_state& r = *static_cast<run_state*>(ctx);
    // Frame 0's time starts after the scene's set-up.
    if (frame == 0) r.mark = clock_type::now();
    // Once nothing more is needed, or an output has failed, each remaining
    // scene ends at its first check, which leaves every frame before this
    // one as it was.
    if (!r.error.empty() || std::ferror(stdout)) return true;
    // Strictly greater, so the last needed frame is still played.
    return sequence_index({scene, frame}) > r.last_needed;
}

void frame_hook(void* ctx, int scene, int frame, const pixel* buf) {
    // Read before anything else, so that hashing and writing below do not count towards the
    // frame's time.
    const clock_type::time_point now = clock_type::now();
    run_state& r = *static_cast<run_state*>(ctx);
    scene_time& t = r.times[scene];
    const double ms = std::chrono::duration<double, std::milli>(now - r.mark).count();
    ++t.frames;
    t.sum_ms += ms;
    if (ms > t.worst_ms) t.worst_ms = ms;

    // Padded to 16 hex digits, the full 64 bits; the cast gives printf the exact type that llx
    // wants.
    if (r.args->hashes)
        std::printf("%d %d %016llx\n", scene, frame, static_cast<unsigned long long>(frame_hash(scene, buf)));
    const std::vector<char>& w = r.wanted[scene];
    // The size test also covers scenes with no picture wanted, whose vector is empty. After a
    // first failure nothing more is written, and so its message is not replaced.
    if (r.error.empty() && frame < static_cast<int>(w.size()) && w[frame]) {
        std::string err;
        const std::string path = frame_path(r.args->out, scene, frame);
        const int n = r.args->icon;
        // Icon rows lie n pixels apart without a gap, which is why n is width, height and stride
        // in the call below.
        if (n > 0) square_icon(buf, r.args->icon_left, n, r.icon.data());
        if (n > 0 ? !write_png(path, r.icon.data(), n, n, n, err)
                  : !write_png(path, buf, screen_w, screen_h, pitch, err))
            r.error = err;
    }
    if (r.video && r.error.empty() && r.shown >= r.video_from && r.shown < r.video_to) {
        std::string err;
        if (!r.video->frame(buf, err)) r.error = err;
        // shown is raised only further down, hence the + 1: for a clip from index 100, the first
        // frame reports 1.
        if (r.progress) r.progress->at(r.shown + 1 - r.video_from);
    }
    ++r.shown;
    if (r.sheet && frame == r.middle[scene]) {
        // The cell in the 3x3 grid, row by row. Scene 5 gives 4 % 3 = 1 and 4 / 3 = 1, the centre:
        // one screen width across, and one frame with its label strip down.
        const int cx = (scene - 1) % 3 * screen_w, cy = (scene - 1) / 3 * (screen_h + label_h);
        // Copied line by line, because rows are pitch pixels apart in buf and sheet_w apart in the
        // sheet.
        for (int y = 0; y < screen_h; ++y)
            std::memcpy(r.sheet.get() + static_cast<std::size_t>(cy + y) * sheet_w + cx, buf + y * pitch,
                        sizeof(pixel) * screen_w);
    }
    // What the hook itself costs is not the frame's.
    r.mark = clock_type::now();
}

void label_sheet(pixel* sheet) {
    constexpr pixel strip = 0x202020, ink = 0xE8E8E8;
    for (int s = 1; s <= scene_count; ++s) {
        // cy is the top of the label strip, directly below the scene's frame, so the picture
        // copied by frame_hook is not painted over.
        const int cx = (s - 1) % 3 * screen_w, cy = (s - 1) / 3 * (screen_h + label_h) + screen_h;
        for (int y = 0; y < label_h; ++y)
            for (int x = 0; x < screen_w; ++x) sheet[static_cast<std::size_t>(cy + y) * sheet_w + cx + x] = strip;
        const std::string text = "Scene " + std::to_string(s) + ": " + trimmed_label(s);
        draw_text(sheet + static_cast<std::size_t>(cy) * sheet_w + cx, screen_w, label_h, sheet_w, 8, 3,
                  text.c_str(), ink, 2);
    }
}

// Two outputs naming one file would leave only the one written last.
bool refuse_shared_names(const render_args& a, std::string& err) {
    std::vector<std::string> names;
    std::set<std::string> frames;  // a frame asked twice is written once
    for (const frame_ref& f : a.frames)
        if (const std::string p = frame_path(a.out, f.scene, f.frame); frames.insert(p).second) names.push_back(p);
    if (!a.sheet.empty()) names.push_back(a.sheet);
    if (!a.wav.empty()) names.push_back(a.wav);
    if (!a.video.empty()) names.push_back(a.video);
    std::map<std::string, std::string> seen;  // identity -> the name that took it
    for (const std::string& n : names) {
        // \"-\" and /dev/stdout count as the same file. emplace leaves an entry that is already
        // there, so at->second is then the name that came first.
        const auto [at, fresh] = seen.emplace(file_identity(n == "-" ? "/dev/stdout" : n), n);
        if (!fresh) {
            err = "'" + at->second + "' and '" + n + "' name the same file";
            return false;
        }
    }
    return true;
}

void print_notice(void*, const char* line) { std::fputs(line, stderr); }

// The player's bytes as the video needs them.
struct tune_keep {
    std::vector<std::uint8_t> bytes;
    // The most that bytes may hold; keep_block drops the rest.
    std::size_t want = 0;
};

void keep_block(void* ctx, const void* data, int len) {
    tune_keep& k = *static_cast<tune_keep*>(ctx);
    const auto* d = static_cast<const std::uint8_t*>(data);
    // With 1000 wanted and 900 kept, a block of 256 adds 100. bytes never grows past want, so the
    // unsigned subtraction cannot wrap.
    k.bytes.insert(k.bytes.end(), d, d + std::min(static_cast<std::size_t>(len), k.want - k.bytes.size()));
}

// For failures after the command line was accepted, so without the hint at --help that usage_error
// adds. Both return the exit status.
int fail(const std::string& msg) {
    std::fprintf(stderr, "%s: %s\n", prog, msg.c_str());
    return 2;
}

int usage_error(const std::string& msg) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", prog, msg.c_str(), prog);
    return 2;
}

// Every place asked for can be written, before anything runs.
bool check_outputs(const render_args& a, std::string& err) {
    // Stops at the first check that fails, so err holds that one's message. The video's kind is
    // checked before its path.
    return (a.frames.empty() || check_dir(a.out, err)) && (a.sheet.empty() || check_file(a.sheet, err)) &&
           (a.wav.empty() || check_file(a.wav, err)) &&
           (a.video.empty() || (video_kind_ok(a.video, err) && check_file(a.video, err))) &&
           (!(a.hashes || a.bench || a.list) || check_stdout(err)) && refuse_shared_names(a, err);
}

// The video's frames, counted over all scenes; the player starts after scene 1.
struct video_span {
    // Half open: from is in the span, to is not.
    int from = 0, to = 0;
    int tune_start = 0;
};

video_span span_of(const render_args& a) {
    // Without --clip this is 0. A clip 2:10:60 starts 10 frames after the end of scene 1 and ends
    // 60 later.
    const int from = sequence_index(a.clip_from);
    return {from, a.clip_frames > 0 ? from + a.clip_frames : sequence_frames(), scene_frames(1)};
}

// The tune first, from the generator's start state as the player has it.
// The generator plays once per process, so the video keeps what the WAV
// file gets and goes on from there.
bool play_tune(const render_args& a, const video_span& span, tune_keep& keep, std::string& err) {
    headless_sink keep_sink;
    keep_sink.ctx = &keep;
    keep_sink.sound = keep_block;
    if (a.verbose) keep_sink.notice = print_notice;
    if (!a.video.empty()) {
        // Counted from the start of the tune up to the end of the clip, not from the clip's start:
        // open_video skips what comes before.
        keep.want = video_tune_bytes(span.to, span.tune_start);
        keep.bytes.reserve(keep.want);
    }
    // With a video, the sink collects the same bytes while the WAV file is written. If the WAV is
    // the longer one, keep_block drops the surplus and the loop below has nothing to do.
    if (!a.wav.empty() && !write_wav(a.wav, a.bars, a.verbose, err, a.video.empty() ? nullptr : &keep_sink))
        return false;
    if (!a.video.empty()) {
        // Fetches what the WAV file did not cover, or all of it without one. The loop ends only
        // because the player's blocks reach keep_block through this sink, so the sink must be set
        // first.
        headless_use(keep_sink);
        while (keep.bytes.size() < keep.want) musikfueller();
        headless_use(headless_sink{});
    }
    return true;
}

// A clip that starts after the tune has begun hears it from there on.
bool open_video(const render_args& a, const video_span& span, const tune_keep& keep, video_writer& video,
                std::string& err) {
    // The part of the tune that has played before the clip begins; min keeps the pointer below
    // within the buffer.
    const std::size_t skip = std::min(video_tune_bytes(span.from, span.tune_start), keep.bytes.size());
    // The last value is the number of frames before the tune sets in: with 300 frames in scene 1,
    // a clip from index 250 has 50 of them and one from 400 has none.
    const video_tune tune{keep.bytes.data() + skip, keep.bytes.size() - skip, std::max(span.tune_start - span.from, 0)};
    return video.open(a.video, a.scale, tune, err);
}

// What the frame hook writes, and the last frame it needs played.
bool prepare_run(const render_args& a, const video_span& span, video_writer* video, run_state& r, std::string& err) {
    // Only a pointer is kept, so a has to outlive the run.
    r.args = &a;
    if (video) {
        r.video = video;
        r.video_from = span.from;
        r.video_to = span.to;
        // Set outright, as it comes first; the requests below can only raise it.
        r.last_needed = span.to - 1;
    }
    // Without --icon the size is 0 and the buffer stays empty. It is made once and used again for
    // every icon.
    r.icon.resize(static_cast<std::size_t>(a.icon) * a.icon);
    for (const frame_ref& f : a.frames) {
        std::vector<char>& w = r.wanted[f.scene];
        if (w.empty()) w.assign(static_cast<std::size_t>(scene_frames(f.scene)), 0);
        // In range, because parse_frame has accepted only frames that exist.
        w[f.frame] = 1;
        r.last_needed = std::max(r.last_needed, sequence_index(f));
    }
    if (!a.sheet.empty()) {
        r.sheet.reset(static_cast<pixel*>(
            lumova_alloc(sizeof(pixel) * static_cast<std::size_t>(sheet_w) * sheet_h, alloc_site::sheet)));
        if (!r.sheet) {
            err = "out of memory for the contact sheet";
            return false;
        }
        // Rounded down: 100 and 101 frames both give frame 50.
        for (int s = 1; s <= scene_count; ++s) r.middle[s] = scene_frames(s) / 2;
        // The last scene's middle frame is enough, since those of the other scenes come before it
        // in the sequence.
        r.last_needed = std::max(r.last_needed, sequence_index({scene_count, r.middle[scene_count]}));
    }
    // The hashes and the frame times see every frame.
    if (a.hashes || a.bench) r.last_needed = sequence_frames();
    return true;
}

// The scenes through the hooks; the whole run's time in seconds.
double play(run_state& r, int& status) {
    headless_sink sink;
    sink.ctx = &r;
    sink.frame = frame_hook;
    sink.key = key_hook;
    if (r.args->verbose) sink.notice = print_notice;
    std::unique_ptr<progress_line> progress;
    if (r.video) {
        // The length of the video's span, which matches the count from 1 that frame_hook reports.
        progress = std::make_unique<progress_line>(r.video_to - r.video_from);
        r.progress = progress.get();
    }
    const clock_type::time_point start = clock_type::now();
    status = run_headless(sink);
    // Includes the work of the hooks, such as writing pictures and video, which the times per
    // scene leave out.
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    headless_use(headless_sink{});
    // The progress line goes away on return while r lives on, so the pointer is cleared.
    r.progress = nullptr;
    return seconds;
}

void print_bench(const run_state& r, double total_s) {
    for (int s = 1; s <= scene_count; ++s) {
        const scene_time& t = r.times[s];
        // A scene that showed no frame gets a mean of 0 instead of a division by zero.
        std::printf("scene %d: %s, mean %.3f ms, worst %.3f ms\n", s, frames_text(t.frames).c_str(),
                    t.frames ? t.sum_ms / t.frames : 0.0, t.worst_ms);
    }
    std::printf("total %.3f s\n", total_s);
}

// The outputs that are complete only after the last frame.
bool finish_outputs(const render_args& a, run_state& r, video_writer& video, std::string& err) {
    // The video is finished first; if that fails, the sheet is not written.
    if (!a.video.empty() && !video.finish(err)) return false;
    if (a.sheet.empty()) return true;
    label_sheet(r.sheet.get());
    return write_png(a.sheet, r.sheet.get(), sheet_w, sheet_h, sheet_w, err);
}
}  // namespace

// Each step returns on failure, so their order decides what is left behind: argument and path
// errors come before any sound or scene is played.
int render_main(int argc, char** argv) {
    // 3340 hash lines: one write per block, not per line.
    static char out_buf[1 << 16];
    // Has to come before anything is printed. The buffer is static because stdout still uses it
    // when it is flushed at exit, after this function has returned.
    std::setvbuf(stdout, out_buf, _IOFBF, sizeof out_buf);
    render_args a;
    std::string err;
    switch (parse_args(argc, argv, a, err)) {
        case parsed::usage_error:
            if (err.empty()) {
                std::fprintf(stderr, "Try '%s --help'.\n", prog);
                return 2;
            }
            return usage_error(err);
        case parsed::help: std::fputs(usage, stdout); return 0;
        case parsed::version: std::fputs(version, stdout); return 0;
        case parsed::run: break;
    }
    // Ahead of the first output that could be staged.
    drop_staged_on_signals();
    if (!check_outputs(a, err)) return fail(err);
    if (a.list) print_list();
    const video_span span = span_of(a);
    // Declared before video and so destroyed after it, since open_video hands out a pointer into
    // its bytes.
    tune_keep keep;
    if (!play_tune(a, span, keep, err)) return fail(err);
    // The list and the WAV file need no scenes played.
    if (a.frames.empty() && a.sheet.empty() && a.video.empty() && !a.hashes && !a.bench) return 0;

    video_writer video;
    if (!a.video.empty() && !open_video(a, span, keep, video, err)) return fail(err);
    run_state r;
    if (!prepare_run(a, span, a.video.empty() ? nullptr : &video, r, err)) return fail(err);
    int status = 0;
    const double seconds = play(r, status);
    // Before the check of standard output, so that a failure to print these lines is caught too.
    if (a.bench) print_bench(r, seconds);
    if (!stdout_ok()) return 2;  // the check at exit says why
    // A failed write goes before the status of the scenes.
    if (!r.error.empty()) return fail(r.error);
    // After a run that ended badly the video is not finished and the sheet not written.
    if (status != 0) return status;
    return finish_outputs(a, r, video, err) ? 0 : fail(err);
}
