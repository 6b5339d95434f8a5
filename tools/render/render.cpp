#include "render/render.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/alloc.hpp"
#include "base/streams.hpp"
#include "driver/main.hpp"
#include "headless/frames.hpp"
#include "headless/headless.hpp"
#include "render/font.hpp"
#include "render/output.hpp"
#include "render/png.hpp"
#include "render/wav.hpp"

namespace {
const char prog[] = "lumova-render";

const char usage[] =
    "Usage: lumova-render [OPTION]...\n"
    "Plays Lumova's nine scenes without a window or sound device and writes\n"
    "what they show and play.\n"
    "\n"
    "  --frame S:F    write frame F (from 0) of scene S (1 to 9) as a PNG named\n"
    "                 lumova-S-FFFF.png; may be given many times\n"
    "  --out DIR      directory for the --frame pictures (default: .)\n"
    "  --sheet FILE   write a 3x3 contact sheet: the middle frame of each scene,\n"
    "                 full size, with its label\n"
    "  --wav FILE     write the first N bars of the tune as a WAV file\n"
    "                 (16-bit PCM, 2 channels, 22050 Hz)\n"
    "  --bars N       the number of bars for --wav (1 to 10000)\n"
    "  --hashes       print \"S F HASH\" for every shown frame (FNV-1a, 64 bits)\n"
    "  --bench        print each scene's mean and worst frame time, then the\n"
    "                 whole run's time\n"
    "  --help         show this text\n"
    "\n"
    "Shown frames per scene: 50 100 100 64 168 100 100 140 2518.\n"
    "The scenes are played once, whatever is asked for. Exit status: 0 when\n"
    "all went well, 2 for a bad argument or a file that cannot be written.\n";

constexpr int max_bars = 10000;
constexpr int label_h = 24;  // strip under each frame of the contact sheet
constexpr int sheet_w = 3 * screen_w;
constexpr int sheet_h = 3 * (screen_h + label_h);

// ---------------------------------------------------------------- options

struct frame_ref {
    int scene, frame;
};

struct render_args {
    std::vector<frame_ref> frames;
    std::string out = ".";
    bool out_given = false;
    std::string sheet;
    std::string wav;
    int bars = -1;
    bool hashes = false;
    bool bench = false;
    bool help = false;
};

bool parse_count(std::string_view s, long max, long& v) {
    if (s.empty() || s.size() > 9) return false;
    v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    return v <= max;
}

bool parse_frame(std::string_view s, frame_ref& r, std::string& err) {
    const std::size_t colon = s.find(':');
    long scene = 0, frame = 0;
    if (colon == std::string_view::npos || !parse_count(s.substr(0, colon), 999999999, scene) ||
        !parse_count(s.substr(colon + 1), 999999999, frame)) {
        err = "--frame wants SCENE:FRAME, such as 5:92, not '" + std::string(s) + "'";
        return false;
    }
    if (scene < 1 || scene > scene_count) {
        err = "there is no scene " + std::to_string(scene) + "; the scenes are 1 to 9";
        return false;
    }
    const int n = scene_frames(static_cast<int>(scene));
    if (frame >= n) {
        err = "scene " + std::to_string(scene) + " shows " + std::to_string(n) + " frames (0 to " +
              std::to_string(n - 1) + "); there is no frame " + std::to_string(frame);
        return false;
    }
    r = {static_cast<int>(scene), static_cast<int>(frame)};
    return true;
}

// False with err set for a usage error.
bool parse_args(int argc, char** argv, render_args& a, std::string& err) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string_view value;
        bool has_value = false;
        if (arg.size() > 2 && arg.substr(0, 2) == "--") {
            const std::size_t eq = arg.find('=');
            if (eq != std::string_view::npos) {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                has_value = true;
            }
        }
        const bool wants_value = arg == "--frame" || arg == "--out" || arg == "--sheet" || arg == "--wav" ||
                                 arg == "--bars";
        const bool flag = arg == "--hashes" || arg == "--bench" || arg == "--help";
        if (!wants_value && !flag) {
            err = arg.size() > 1 && arg[0] == '-' ? "unknown option '" + std::string(argv[i]) + "'"
                                                  : "unexpected argument '" + std::string(argv[i]) + "'";
            return false;
        }
        if (flag && has_value) {
            err = "option '" + std::string(arg) + "' takes no value";
            return false;
        }
        if (wants_value && !has_value) {
            if (i + 1 >= argc) {
                err = "option '" + std::string(arg) + "' needs a value";
                return false;
            }
            value = argv[++i];
        }
        if (arg == "--frame") {
            frame_ref r;
            if (!parse_frame(value, r, err)) return false;
            a.frames.push_back(r);
        } else if (arg == "--out") {
            a.out = value;
            a.out_given = true;
        } else if (arg == "--sheet") {
            a.sheet = value;
        } else if (arg == "--wav") {
            a.wav = value;
        } else if (arg == "--bars") {
            long n = 0;
            if (!parse_count(value, max_bars, n) || n < 1) {
                err = "--bars wants a number of bars from 1 to " + std::to_string(max_bars) + ", not '" +
                      std::string(value) + "'";
                return false;
            }
            a.bars = static_cast<int>(n);
        } else if (arg == "--hashes") {
            a.hashes = true;
        } else if (arg == "--bench") {
            a.bench = true;
        } else {
            a.help = true;
        }
    }
    if (a.help) return true;
    if (!a.wav.empty() && a.bars < 0) {
        err = "--wav needs --bars N, the number of bars to write";
        return false;
    }
    if (a.wav.empty() && a.bars >= 0) {
        err = "--bars needs --wav FILE to write them to";
        return false;
    }
    if (a.out_given && a.frames.empty()) {
        err = "--out names the directory for --frame pictures, but no --frame is given";
        return false;
    }
    if (a.frames.empty() && a.sheet.empty() && a.wav.empty() && !a.hashes && !a.bench) {
        err = "nothing to do";
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- the run

using clock_type = std::chrono::steady_clock;

struct scene_time {
    int frames = 0;
    double sum_ms = 0.0;
    double worst_ms = 0.0;
};

struct run_state {
    const render_args* args = nullptr;
    std::vector<char> wanted[scene_count + 1];  // frames to write, per scene
    int last_scene = 0, last_frame = -1;       // the last frame anything needs
    bool until_end = false;                    // hashes and bench see every frame
    std::unique_ptr<pixel, void (*)(void*)> sheet{nullptr, std::free};
    int middle[scene_count + 1] = {};  // the frame each scene gives the sheet
    scene_time times[scene_count + 1];
    clock_type::time_point mark;
    std::string error;  // the first write that failed
};

std::string frame_path(const std::string& dir, int scene, int frame) {
    char name[40];
    std::snprintf(name, sizeof name, "lumova-%d-%04d.png", scene, frame);
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

bool key_hook(void* ctx, int scene, int frame) {
    run_state& r = *static_cast<run_state*>(ctx);
    // Frame 0's time starts after the scene's set-up.
    if (frame == 0) r.mark = clock_type::now();
    if (r.until_end) return false;
    // Nothing more is needed: each remaining scene ends at its first check,
    // which leaves every frame before this one as it was.
    if (!r.error.empty()) return true;
    return scene > r.last_scene || (scene == r.last_scene && frame > r.last_frame);
}

void frame_hook(void* ctx, int scene, int frame, const pixel* buf) {
    const clock_type::time_point now = clock_type::now();
    run_state& r = *static_cast<run_state*>(ctx);
    scene_time& t = r.times[scene];
    const double ms = std::chrono::duration<double, std::milli>(now - r.mark).count();
    ++t.frames;
    t.sum_ms += ms;
    if (ms > t.worst_ms) t.worst_ms = ms;

    if (r.args->hashes)
        std::printf("%d %d %016llx\n", scene, frame, static_cast<unsigned long long>(frame_hash(scene, buf)));
    const std::vector<char>& w = r.wanted[scene];
    if (r.error.empty() && frame < static_cast<int>(w.size()) && w[frame]) {
        std::string err;
        if (!write_png(frame_path(r.args->out, scene, frame), buf, screen_w, screen_h, pitch, err)) r.error = err;
    }
    if (r.sheet && frame == r.middle[scene]) {
        const int cx = (scene - 1) % 3 * screen_w, cy = (scene - 1) / 3 * (screen_h + label_h);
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
        const int cx = (s - 1) % 3 * screen_w, cy = (s - 1) / 3 * (screen_h + label_h) + screen_h;
        for (int y = 0; y < label_h; ++y)
            for (int x = 0; x < screen_w; ++x) sheet[static_cast<std::size_t>(cy + y) * sheet_w + cx + x] = strip;
        std::string text = "Scene " + std::to_string(s) + ": " + scene_table[s - 1].label;
        while (!text.empty() && text.back() == ' ') text.pop_back();
        draw_text(sheet + static_cast<std::size_t>(cy) * sheet_w + cx, screen_w, label_h, sheet_w, 8, 3,
                  text.c_str(), ink, 2);
    }
}

// Two outputs naming one file would leave only the one written last.
bool refuse_shared_names(const render_args& a, std::string& err) {
    std::vector<std::string> names;
    for (const frame_ref& f : a.frames) {
        const std::string p = frame_path(a.out, f.scene, f.frame);
        if (std::find(names.begin(), names.end(), p) == names.end()) names.push_back(p);  // asked twice: written once
    }
    if (!a.sheet.empty()) names.push_back(a.sheet);
    if (!a.wav.empty()) names.push_back(a.wav);
    for (std::size_t i = 0; i < names.size(); ++i)
        for (std::size_t j = i + 1; j < names.size(); ++j)
            if (same_file(names[i], names[j])) {
                err = "'" + names[i] + "' and '" + names[j] + "' name the same file";
                return false;
            }
    return true;
}

int fail(const std::string& msg) {
    std::fprintf(stderr, "%s: %s\n", prog, msg.c_str());
    return 2;
}

int usage_error(const std::string& msg) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", prog, msg.c_str(), prog);
    return 2;
}
}  // namespace

int render_main(int argc, char** argv) {
    // 3340 hash lines: one write per block, not per line.
    static char out_buf[1 << 16];
    std::setvbuf(stdout, out_buf, _IOFBF, sizeof out_buf);
    render_args a;
    std::string err;
    if (!parse_args(argc, argv, a, err)) return usage_error(err);
    drop_staged_on_signals();
    if (a.help) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (!a.frames.empty() && !check_dir(a.out, err)) return fail(err);
    if (!a.sheet.empty() && !check_file(a.sheet, err)) return fail(err);
    if (!a.wav.empty() && !check_file(a.wav, err)) return fail(err);
    if (!refuse_shared_names(a, err)) return fail(err);

    // The tune first, from the generator's start state as the player has it.
    if (!a.wav.empty() && !write_wav(a.wav, a.bars, err)) return fail(err);
    if (a.frames.empty() && a.sheet.empty() && !a.hashes && !a.bench) return 0;

    run_state r;
    r.args = &a;
    r.until_end = a.hashes || a.bench;
    for (const frame_ref& f : a.frames) {
        std::vector<char>& w = r.wanted[f.scene];
        if (w.empty()) w.assign(static_cast<std::size_t>(scene_frames(f.scene)), 0);
        w[f.frame] = 1;
        if (f.scene > r.last_scene || (f.scene == r.last_scene && f.frame > r.last_frame)) {
            r.last_scene = f.scene;
            r.last_frame = f.frame;
        }
    }
    if (!a.sheet.empty()) {
        r.sheet.reset(static_cast<pixel*>(
            lumova_alloc(sizeof(pixel) * static_cast<std::size_t>(sheet_w) * sheet_h, alloc_site::sheet)));
        if (!r.sheet) return fail("out of memory for the contact sheet");
        for (int s = 1; s <= scene_count; ++s) r.middle[s] = scene_frames(s) / 2;
        r.last_frame = r.last_scene == scene_count ? std::max(r.last_frame, r.middle[scene_count]) : r.middle[scene_count];
        r.last_scene = scene_count;
    }

    headless_sink sink;
    sink.ctx = &r;
    sink.frame = frame_hook;
    sink.key = key_hook;
    const clock_type::time_point start = clock_type::now();
    const int status = run_headless(sink);
    const double total_s = std::chrono::duration<double>(clock_type::now() - start).count();
    headless_use(headless_sink{});

    if (a.bench) {
        for (int s = 1; s <= scene_count; ++s) {
            const scene_time& t = r.times[s];
            std::printf("scene %d: %d frames, mean %.3f ms, worst %.3f ms\n", s, t.frames,
                        t.frames ? t.sum_ms / t.frames : 0.0, t.worst_ms);
        }
        std::printf("total %.3f s\n", total_s);
    }
    if (!stdout_ok()) return 2;  // the check at exit says why
    if (!r.error.empty()) return fail(r.error);
    if (status != 0) return status;
    if (!a.sheet.empty()) {
        label_sheet(r.sheet.get());
        if (!write_png(a.sheet, r.sheet.get(), sheet_w, sheet_h, sheet_w, err)) return fail(err);
    }
    return 0;
}
