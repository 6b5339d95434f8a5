#include "render/render.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/alloc.hpp"
#include "base/streams.hpp"
#include "driver/main.hpp"
#include "headless/frames.hpp"
#include "headless/headless.hpp"
#include "render/args.hpp"
#include "render/font.hpp"
#include "render/icon.hpp"
#include "render/output.hpp"
#include "render/png.hpp"
#include "render/progress.hpp"
#include "render/video_module.hpp"
#include "render/wav.hpp"
#include "sound/musik.hpp"

namespace {
const char prog[] = "lumova-render";

constexpr int label_h = 24;  // strip under each frame of the contact sheet
constexpr int sheet_w = 3 * screen_w;
constexpr int sheet_h = 3 * (screen_h + label_h);

using clock_type = std::chrono::steady_clock;

struct scene_time {
    int frames = 0;
    double sum_ms = 0.0;
    double worst_ms = 0.0;
};

// The player's bytes as the video needs them.
struct tune_keep {
    std::vector<std::uint8_t> bytes;
    // The most that bytes may hold; keep_block drops the rest.
    std::size_t want = 0;
};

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

// What one run holds for its outputs, from before the scenes to after them.
struct run_state {
    const render_args& args;
    int last_needed = -1;  // over all scenes, the last frame any output needs
    tune_keep tune;        // what the outputs keep of the tune the WAV's writing plays first
    std::vector<char> wanted[scene_count + 1];  // --frame: the frames to write, per scene
    std::vector<pixel> icon;
    std::unique_ptr<pixel, void (*)(void*)> sheet{nullptr, std::free};
    int middle[scene_count + 1] = {};  // the frame each scene gives the sheet
    const video_module* video_calls = nullptr;
    std::unique_ptr<void, void (*)(void*)> video{nullptr, nullptr};  // the module's writer
    video_span span;
    std::unique_ptr<progress_line> progress;  // gone when the scenes end
    std::vector<void (*)(run_state&, int, int, const pixel*)> frame_steps;
    int shown = 0;
    scene_time times[scene_count + 1];
    clock_type::time_point mark;
    double seconds = 0.0;  // the whole run's
    std::string error;     // the first write that failed

    explicit run_state(const render_args& a) : args(a) {}
};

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

void print_notice(void*, const char* line) { std::fputs(line, stderr); }

// The sound hook that keeps the tune for the outputs, up to what they want.
void keep_block(void* ctx, const void* data, int len) {
    tune_keep& k = *static_cast<tune_keep*>(ctx);
    const auto* d = static_cast<const std::uint8_t*>(data);
    // With 1000 wanted and 900 kept, a block of 256 adds 100. bytes never grows past want, so the
    // unsigned subtraction cannot wrap.
    k.bytes.insert(k.bytes.end(), d, d + std::min(static_cast<std::size_t>(len), k.want - k.bytes.size()));
}

headless_sink keep_sink(run_state& r) {
    headless_sink s;
    s.ctx = &r.tune;
    s.sound = keep_block;
    if (r.args.verbose) s.notice = print_notice;
    return s;
}

// A scene's label without the blanks that pad it for the rate report.
std::string trimmed_label(int scene) {
    // The table starts at 0, scene numbers at 1.
    std::string label = scene_table[scene - 1].label;
    while (!label.empty() && label.back() == ' ') label.pop_back();
    return label;
}

std::string frame_path(const std::string& dir, int scene, int frame) {
    char name[40];
    // Scene 5, frame 92 becomes lumova-5-0092.png.
    std::snprintf(name, sizeof name, "lumova-%d-%04d.png", scene, frame);
    // An empty directory gives the bare name, not one in the root.
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// ---------------------------------------------------------------- --frame

void frame_files(const render_args& a, std::vector<std::string>& names) {
    std::set<std::string> seen;  // a frame asked twice is written once
    for (const frame_ref& f : a.frames)
        if (std::string p = frame_path(a.out, f.scene, f.frame); seen.insert(p).second) names.push_back(std::move(p));
}

int frames_last(const render_args& a) {
    int last = -1;
    for (const frame_ref& f : a.frames) last = std::max(last, sequence_index(f));
    return last;
}

bool frames_open(run_state& r, std::string&) {
    r.icon.resize(static_cast<std::size_t>(r.args.icon) * r.args.icon);
    for (const frame_ref& f : r.args.frames) {
        std::vector<char>& w = r.wanted[f.scene];
        if (w.empty()) w.assign(static_cast<std::size_t>(scene_frames(f.scene)), 0);
        w[f.frame] = 1;
    }
    return true;
}

void frames_frame(run_state& r, int scene, int frame, const pixel* buf) {
    const std::vector<char>& w = r.wanted[scene];
    if (!r.error.empty() || frame >= static_cast<int>(w.size()) || !w[frame]) return;
    std::string err;
    const std::string path = frame_path(r.args.out, scene, frame);
    const int n = r.args.icon;
    if (n > 0) square_icon(buf, r.args.icon_left, n, r.icon.data());
    if (n > 0 ? !write_png(path, r.icon.data(), n, n, n, err) : !write_png(path, buf, screen_w, screen_h, pitch, err))
        r.error = err;
}

// ---------------------------------------------------------------- --sheet

bool sheet_open(run_state& r, std::string& err) {
    r.sheet.reset(static_cast<pixel*>(
        lumova_alloc(sizeof(pixel) * static_cast<std::size_t>(sheet_w) * sheet_h, alloc_site::sheet)));
    if (!r.sheet) {
        err = "out of memory for the contact sheet";
        return false;
    }
    for (int s = 1; s <= scene_count; ++s) r.middle[s] = scene_frames(s) / 2;
    return true;
}

void sheet_frame(run_state& r, int scene, int frame, const pixel* buf) {
    if (frame != r.middle[scene]) return;
    const int cx = (scene - 1) % 3 * screen_w, cy = (scene - 1) / 3 * (screen_h + label_h);
    for (int y = 0; y < screen_h; ++y)
        std::memcpy(r.sheet.get() + static_cast<std::size_t>(cy + y) * sheet_w + cx, buf + y * pitch,
                    sizeof(pixel) * screen_w);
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

bool sheet_finish(run_state& r, std::string& err) {
    label_sheet(r.sheet.get());
    return write_png(r.args.sheet, r.sheet.get(), sheet_w, sheet_h, sheet_w, err);
}

// ---------------------------------------------------------------- --wav

// The generator plays once per process: the outputs that keep the tune
// keep what the WAV file gets.
bool wav_start(run_state& r, std::string& err) {
    const headless_sink keep = keep_sink(r);
    return write_wav(r.args.wav, r.args.bars, r.args.verbose, err, r.tune.want > 0 ? &keep : nullptr);
}

// ---------------------------------------------------------------- --video

bool video_check(const render_args& a, std::string& err) {
    const video_module* m = load_video_module(err);
    return m && m->kind_ok(a.video, err) && check_file(a.video, err);
}

// The video keeps the tune from the generator's start state, as the player
// has it, up to its last frame.
bool video_start(run_state& r, std::string&) {
    r.span = span_of(r.args);
    r.tune.want = video_tune_bytes(r.span.to, r.span.tune_start);
    r.tune.bytes.reserve(r.tune.want);
    return true;
}

// What the WAV file did not play of the tune, then the writer. A clip that
// starts after the tune has begun hears it from there on.
bool video_open(run_state& r, std::string& err) {
    headless_use(keep_sink(r));
    while (r.tune.bytes.size() < r.tune.want) musikfueller();
    headless_use(headless_sink{});
    r.video_calls = load_video_module(err);
    if (!r.video_calls) return false;
    const video_span& span = r.span;
    const std::size_t skip = std::min(video_tune_bytes(span.from, span.tune_start), r.tune.bytes.size());
    const video_tune tune{r.tune.bytes.data() + skip, r.tune.bytes.size() - skip,
                          std::max(span.tune_start - span.from, 0)};
    r.video = std::unique_ptr<void, void (*)(void*)>(r.video_calls->open(r.args.video, r.args.scale, tune, err),
                                                     r.video_calls->close);
    if (!r.video) return false;
    r.progress = std::make_unique<progress_line>(span.to - span.from);
    return true;
}

void video_frame(run_state& r, int, int, const pixel* buf) {
    if (!r.error.empty() || r.shown < r.span.from || r.shown >= r.span.to) return;
    std::string err;
    if (!r.video_calls->frame(r.video.get(), buf, err)) r.error = err;
    r.progress->at(r.shown + 1 - r.span.from);
}

bool video_finish(run_state& r, std::string& err) { return r.video_calls->finish(r.video.get(), err); }

// ---------------------------------------------------------------- --hashes, --bench, --list

void hashes_frame(run_state&, int scene, int frame, const pixel* buf) {
    std::printf("%d %d %016llx\n", scene, frame, static_cast<unsigned long long>(frame_hash(scene, buf)));
}

void bench_ended(run_state& r) {
    for (int s = 1; s <= scene_count; ++s) {
        const scene_time& t = r.times[s];
        std::printf("scene %d: %s, mean %.3f ms, worst %.3f ms\n", s, frames_text(t.frames).c_str(),
                    t.frames ? t.sum_ms / t.frames : 0.0, t.worst_ms);
    }
    std::printf("total %.3f s\n", r.seconds);
}

bool list_start(run_state&, std::string&) {
    std::printf("scene  %-21s  frames  seconds\n", "label");
    int total = 0;
    for (int s = 1; s <= scene_count; ++s) {
        const std::string label = trimmed_label(s);
        const int n = scene_frames(s);
        total += n;
        std::printf("%5d  %-21s  %6d  %7.2f\n", s, label.c_str(), n, n / 20.0);
    }
    std::printf("%5s  %-21s  %6d  %7.2f\n", "all", "", total, total / 20.0);
    return true;
}

// ---------------------------------------------------------------- the outputs

// How an output uses standard output: text lines, which the other text
// outputs may share, or a binary stream, which has it alone.
enum class stdout_use { none, text, alone };

template <std::string render_args::*name>
bool named(const render_args& a) {
    return !(a.*name).empty();
}
template <std::string render_args::*name>
stdout_use binary(const render_args& a) {
    return a.*name == "-" ? stdout_use::alone : stdout_use::none;
}
template <std::string render_args::*name>
void one_file(const render_args& a, std::vector<std::string>& names) {
    names.push_back(a.*name);
}
template <std::string render_args::*name>
bool writable(const render_args& a, std::string& err) {
    return check_file(a.*name, err);
}
stdout_use text(const render_args&) { return stdout_use::text; }
bool stdout_writable(const render_args&, std::string& err) { return check_stdout(err); }
int every_frame(const render_args&) { return sequence_frames(); }

// One output, all the tool knows of it; a step left null is one it has not.
struct output {
    bool (*asked)(const render_args& a);
    stdout_use (*on_stdout)(const render_args& a) = nullptr;
    // The files it writes, for the refusal of two outputs that name one.
    void (*files)(const render_args& a, std::vector<std::string>& names) = nullptr;
    // Before anything runs: every place it writes to can be written.
    bool (*check)(const render_args& a, std::string& err) = nullptr;
    // The last frame it needs played, counted over all scenes; -1: none.
    int (*last_frame)(const render_args& a) = nullptr;
    // Before the scenes and the tune (which the WAV file's start plays): an
    // output made whole here, or what it keeps of the tune.
    bool (*start)(run_state& r, std::string& err) = nullptr;
    // Then, when the scenes are to be played: ready for their frames.
    bool (*open)(run_state& r, std::string& err) = nullptr;
    void (*frame)(run_state& r, int scene, int frame, const pixel* buf) = nullptr;
    // After the scenes, however they ended.
    void (*ended)(run_state& r) = nullptr;
    // After scenes that ended well and outputs that took every frame.
    bool (*finish)(run_state& r, std::string& err) = nullptr;
};

// Every output, in the order of the usage text; a new one is one more entry.
// The checks and each frame go down the table: of two outputs that cannot
// be written the first one here is reported, and a frame's picture comes
// before the video takes the frame. The stages around the scenes go up it:
// the list is printed before the tune is written, and the video is opened
// and finished before the sheet, so a sheet that fails leaves the video.
const output outputs[] = {
    {.asked = [](const render_args& a) { return !a.frames.empty(); },
     .files = frame_files,
     .check = [](const render_args& a, std::string& err) { return check_dir(a.out, err); },
     .last_frame = frames_last,
     .open = frames_open,
     .frame = frames_frame},
    {.asked = named<&render_args::sheet>,
     .on_stdout = binary<&render_args::sheet>,
     .files = one_file<&render_args::sheet>,
     .check = writable<&render_args::sheet>,
     .last_frame = [](const render_args&) { return sequence_index({scene_count, scene_frames(scene_count) / 2}); },
     .open = sheet_open,
     .frame = sheet_frame,
     .finish = sheet_finish},
    {.asked = named<&render_args::wav>,
     .on_stdout = binary<&render_args::wav>,
     .files = one_file<&render_args::wav>,
     .check = writable<&render_args::wav>,
     .start = wav_start},
    {.asked = named<&render_args::video>,
     .on_stdout = binary<&render_args::video>,
     .files = one_file<&render_args::video>,
     .check = video_check,
     .last_frame = [](const render_args& a) { return span_of(a).to - 1; },
     .start = video_start,
     .open = video_open,
     .frame = video_frame,
     .finish = video_finish},
    // The hashes and the frame times see every frame.
    {.asked = [](const render_args& a) { return a.hashes; },
     .on_stdout = text,
     .check = stdout_writable,
     .last_frame = every_frame,
     .frame = hashes_frame},
    {.asked = [](const render_args& a) { return a.bench; },
     .on_stdout = text,
     .check = stdout_writable,
     .last_frame = every_frame,
     .ended = bench_ended},
    {.asked = [](const render_args& a) { return a.list; }, .on_stdout = text, .check = stdout_writable, .start = list_start},
};

// The outputs asked for, down the table or up it.
template <typename step>
bool each_down(const render_args& a, step s) {
    for (const output& o : outputs)
        if (o.asked(a) && !s(o)) return false;
    return true;
}
template <typename step>
bool each_up(const render_args& a, step s) {
    for (auto o = std::rbegin(outputs); o != std::rend(outputs); ++o)
        if (o->asked(a) && !s(*o)) return false;
    return true;
}

// Something is asked, and standard output takes one binary stream alone.
bool asked_together(const render_args& a, std::string& err) {
    int asked = 0, on_stdout = 0, alone = 0;
    each_down(a, [&](const output& o) {
        const stdout_use u = o.on_stdout ? o.on_stdout(a) : stdout_use::none;
        ++asked;
        on_stdout += u != stdout_use::none;
        alone += u == stdout_use::alone;
        return true;
    });
    if (asked == 0) {
        err = "nothing to do";
        return false;
    }
    if (alone > 0 && on_stdout > 1) {
        err = "only one output can go to standard output";
        return false;
    }
    return true;
}

// Two outputs naming one file would leave only the one written last.
bool refuse_shared_names(const render_args& a, std::string& err) {
    std::vector<std::string> names;
    each_down(a, [&](const output& o) {
        if (o.files) o.files(a, names);
        return true;
    });
    std::map<std::string, std::string> seen;  // identity -> the name that took it
    for (const std::string& n : names) {
        const auto [at, fresh] = seen.emplace(file_identity(n == "-" ? "/dev/stdout" : n), n);
        if (!fresh) {
            err = "'" + at->second + "' and '" + n + "' name the same file";
            return false;
        }
    }
    return true;
}

// Every place asked for can be written, before anything runs.
bool check_outputs(const render_args& a, std::string& err) {
    return each_down(a, [&](const output& o) { return !o.check || o.check(a, err); }) && refuse_shared_names(a, err);
}

// ---------------------------------------------------------------- the run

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
    const clock_type::time_point now = clock_type::now();
    run_state& r = *static_cast<run_state*>(ctx);
    scene_time& t = r.times[scene];
    const double ms = std::chrono::duration<double, std::milli>(now - r.mark).count();
    ++t.frames;
    t.sum_ms += ms;
    if (ms > t.worst_ms) t.worst_ms = ms;
    for (const auto step : r.frame_steps) step(r, scene, frame, buf);
    ++r.shown;
    // What the hooks themselves cost is not the frame's.
    r.mark = clock_type::now();
}

// The scenes through the hooks, timed; status is theirs.
int play(run_state& r) {
    headless_sink sink;
    sink.ctx = &r;
    sink.frame = frame_hook;
    sink.key = key_hook;
    if (r.args.verbose) sink.notice = print_notice;
    const clock_type::time_point start = clock_type::now();
    const int status = run_headless(sink);
    r.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    headless_use(headless_sink{});
    r.progress.reset();
    return status;
}
}  // namespace

int render_main(int argc, char** argv) {
    // 3340 hash lines: one write per block, not per line.
    static char out_buf[1 << 16];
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
        case parsed::help: std::fputs(render_usage, stdout); return 0;
        case parsed::version: std::fputs(render_version, stdout); return 0;
        case parsed::run: break;
    }
    if (!asked_together(a, err)) return usage_error(err);
    drop_staged_on_signals();
    if (!check_outputs(a, err)) return fail(err);

    run_state r(a);
    each_down(a, [&](const output& o) {
        if (o.last_frame) r.last_needed = std::max(r.last_needed, o.last_frame(a));
        if (o.frame) r.frame_steps.push_back(o.frame);
        return true;
    });
    if (!each_up(a, [&](const output& o) { return !o.start || o.start(r, err); })) return fail(err);
    if (r.last_needed < 0) return 0;
    if (!each_up(a, [&](const output& o) { return !o.open || o.open(r, err); })) return fail(err);
    const int status = play(r);
    each_up(a, [&](const output& o) {
        if (o.ended) o.ended(r);
        return true;
    });
    if (!stdout_ok()) return 2;  // the check at exit says why
    if (!r.error.empty()) return fail(r.error);
    if (status != 0) return status;
    return each_up(a, [&](const output& o) { return !o.finish || o.finish(r, err); }) ? 0 : fail(err);
}
