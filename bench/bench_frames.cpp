// What one frame costs: every effect on every region the scene sequence gives
// it, every scene as a whole, the cube scene's composition, one bar of music
// and one push to an X server, each set against the cheapest thing a frame
// could possibly be, a memcpy of the bytes it writes; and the whole sequence.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/cpu.hpp"
#include "cube/textur.hpp"
#include "cube/warper.hpp"
#include "driver/main.hpp"
#include "headless/headless.hpp"
#include "platform.hpp"
#include "sound/musik.hpp"
#include "support/proc.hpp"

namespace {
using clock_type = std::chrono::steady_clock;

constexpr std::size_t frame_bytes = sizeof(pixel) * pitch * screen_h;

double elapsed_ns(clock_type::time_point from) {
    return std::chrono::duration<double, std::nano>(clock_type::now() - from).count();
}

// ---- The floor -----------------------------------------------------------

std::vector<pixel> floor_src(pitch* screen_h, 0x00123456u);
std::vector<pixel> floor_dst(pitch* screen_h);
std::map<std::size_t, double> floor_cache;

void copy_once(std::size_t bytes) {
    std::memcpy(floor_dst.data(), floor_src.data(), bytes);
    benchmark::DoNotOptimize(floor_dst.data());
    benchmark::ClobberMemory();
}

// Best batch of many, with both buffers warm, as the frame buffer is.
double measure_floor(std::size_t bytes) {
    for (int i = 0; i < 64; ++i) copy_once(bytes);
    const int per_batch = static_cast<int>(std::max<std::size_t>(16, (std::size_t{16} << 20) / bytes));
    double best = 1e300;
    for (int batch = 0; batch < 25; ++batch) {
        const auto t0 = clock_type::now();
        for (int i = 0; i < per_batch; ++i) copy_once(bytes);
        best = std::min(best, elapsed_ns(t0) / per_batch);
    }
    return best;
}

// Measured afresh after every timed loop and kept at its best, so a floor
// taken while the clock was still ramping up cannot flatter a frame.
double floor_ns(std::size_t bytes) {
    const double now = measure_floor(bytes);
    auto [it, fresh] = floor_cache.emplace(bytes, now);
    if (!fresh) it->second = std::min(it->second, now);
    return it->second;
}

// Brings the core to its working clock before the first floor is taken.
void warm_up() {
    const auto t0 = clock_type::now();
    while (elapsed_ns(t0) < 3e8) copy_once(frame_bytes);
}

void report_floor(benchmark::State& st, std::size_t bytes, double loop_ns) {
    if (st.iterations() == 0 || bytes == 0) return;
    const double fl = floor_ns(bytes);
    st.counters["x_floor"] = loop_ns / static_cast<double>(st.iterations()) / fl;
    st.counters["floor_us"] = fl / 1000.0;
}

void bm_floor(benchmark::State& st, std::size_t bytes) {
    for (auto _ : st) copy_once(bytes);
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
}

// ---- The scene table's cases ----------------------------------------------

const effect_part& part_of(const scene_info& sc, const char* effect) {
    for (int i = 0; i < sc.part_count; ++i)
        if (std::strcmp(sc.parts[i].effect, effect) == 0) return sc.parts[i];
    std::fprintf(stderr, "no %s in scene \"%s\"\n", effect, sc.label);
    std::exit(1);
}

const scene_info& mandelbrot_scene = scene_table[4];
const scene_info& cube_scene = scene_table[scene_count - 1];

// The buffer a scene draws into, as the sequence gives it.
pixel* base_of(const scene_info& sc) { return sc.atlas ? warpinbuf : buffer; }
pixel* origin_of(const scene_info& sc, const effect_part& p) {
    return base_of(sc) + p.region.y * pitch + p.region.x;
}

// After a frame's draw and advance: true when the sequence ends that run of
// the scene there, so the next frame needs a fresh set-up.
bool run_over(const scene_info& sc, scene_state& s) {
    if (sc.ends) return sc.ends(s);
    return ++s.k == sc.frame_limit;
}

struct frame_case;
// One timed frame; true when the run of the scene is over.
using frame_fn = bool (*)(const frame_case& c, scene_state& s);

// A scene, one effect of a scene, or the scene's composition, with the calls
// and regions of the sequencer's table.
struct frame_case {
    std::string name;
    const scene_info* scene;
    const effect_part* part;  // the one effect timed; null: all the scene's
    frame_fn frame;
    scene_state start;         // where the walk begins
    std::size_t bytes;         // what one frame writes; 0 for no floor
    bool quiet = false;        // the cube prints a line at some angles
    bool first_frame = false;  // set-up includes the scene's first frame: an atlas to compose
    bool pinned = false;       // run at level, not at the processor's own
    simd level = simd::plain;
};

void setup(const frame_case& c) {
    if (c.part) {
        c.part->setup(origin_of(*c.scene, *c.part), c.part->region.w, c.part->region.h);
        return;
    }
    scene_setup(*c.scene, base_of(*c.scene));
    if (c.first_frame) {
        scene_state s = c.start;
        scene_frame(*c.scene, s);
    }
}

void release(const frame_case& c) {
    if (c.part) c.part->release();
    else scene_release(*c.scene);
}

bool scene_step(const frame_case& c, scene_state& s) {
    scene_frame(*c.scene, s);
    if (c.scene->compose) c.scene->compose(s);
    return run_over(*c.scene, s);
}

bool part_step(const frame_case& c, scene_state& s) {
    c.part->frame(s);
    c.scene->advance(s);
    return run_over(*c.scene, s);
}

// At the parameters it starts with, frame after frame.
bool held_step(const frame_case& c, scene_state& s) {
    c.part->frame(s);
    return false;
}

// The composition alone, over the cube scene's angles, of an atlas the
// scene's set-up and first frame painted.
bool compose_step(const frame_case& c, scene_state& s) {
    c.scene->compose(s);
    cube_advance(s.angles, 0);
    return false;
}

// The cube alone, into a frame of the composition's pitch as do_warper
// draws it, and into the frame buffer's own, where its stores alias.
std::vector<pixel> composed(compose_pitch* screen_h);

bool cube_step(const frame_case&, scene_state& s) {
    cube(s.angles.a, s.angles.b, warpinbuf, composed.data(), compose_pitch);
    cube_advance(s.angles, 0);
    return false;
}

bool cube_step_512(const frame_case&, scene_state& s) {
    cube(s.angles.a, s.angles.b, warpinbuf, buffer, pitch);
    cube_advance(s.angles, 0);
    return false;
}

// What the set-up and the first frame write, in bytes: every pixel that no
// longer holds a value no effect writes (its top byte is set).
std::size_t painted_bytes(const frame_case& c) {
    constexpr pixel sentinel = 0xDEADBEEFu;
    pixel* base = base_of(*c.scene);
    std::fill(base, base + pitch * screen_h, sentinel);
    setup(c);
    scene_state s = c.start;
    c.frame(c, s);
    release(c);
    return sizeof(pixel) * static_cast<std::size_t>(std::count_if(
                               base, base + pitch * screen_h, [](pixel v) { return v != sentinel; }));
}

// The cube's diagnostic line would land between the benchmark's rows.
class quiet {
public:
    quiet(bool on, std::FILE* stream) : stream_(stream) {
        if (!on) return;
        std::fflush(stream_);
        fd_ = fileno(stream_);
        saved_ = dup(fd_);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, fd_);
        close(null);
    }
    ~quiet() {
        if (saved_ < 0) return;
        std::fflush(stream_);
        dup2(saved_, fd_);
        close(saved_);
    }
    quiet(const quiet&) = delete;
    quiet& operator=(const quiet&) = delete;

private:
    std::FILE* stream_;
    int fd_ = -1;
    int saved_ = -1;
};

// Every case sets its effects up afresh for the region it times. Several
// effects drift frame by frame (the interference's rings shrink towards zero
// wavelength, where every sine gets dearer), so no effect runs past the
// frames the sequence gives it: at the end of a scene's run the effects are
// set up anew, outside the timing.
void bm_frame(benchmark::State& st, const frame_case* c) {
    quiet q(c->quiet, stdout);
    if (c->pinned) pin_simd_level(c->level);
    setup(*c);
    scene_state s = c->start;
    double fresh_ns = 0;
    const auto t0 = clock_type::now();
    for (auto _ : st) {
        const bool over = c->frame(*c, s);
        benchmark::ClobberMemory();
        if (over) {
            st.PauseTiming();
            const auto r0 = clock_type::now();
            release(*c);
            setup(*c);
            s = c->start;
            fresh_ns += elapsed_ns(r0);
            st.ResumeTiming();
        }
    }
    const double ns = elapsed_ns(t0) - fresh_ns;
    release(*c);
    if (c->pinned) unpin_simd_level();
    report_floor(st, c->bytes, ns);
}

// The background, thumbnail and frame copies: do_warper less the cube it draws, both
// timed at the same angles in the same iteration.
void bm_warper_copy(benchmark::State& st) {
    quiet q(true, stdout);
    cube_angles c;
    double total = 0;
    for (auto _ : st) {
        const auto t0 = clock_type::now();
        do_warper(c.a, c.b);
        benchmark::ClobberMemory();
        const auto t1 = clock_type::now();
        cube(c.a, c.b, warpinbuf, composed.data(), compose_pitch);
        benchmark::ClobberMemory();
        const double copy = std::chrono::duration<double>(t1 - t0).count() - elapsed_ns(t1) * 1e-9;
        st.SetIterationTime(std::max(copy, 0.0));
        total += copy * 1e9;
        cube_advance(c, 0);
    }
    report_floor(st, frame_bytes, total);
}

// One face: the one facing the camera at angles 0, 0 (corners of the cube
// as it stands then, the fire tile as texture).
void bm_cubeplane(benchmark::State& st) {
    const effect_part& fire = part_of(cube_scene, "fire_step");
    viewrec view;
    setview({0, 2, 0}, {0.5, 0, 2}, view);
    vektor corners[8];
    for (int i = 0; i < 8; ++i)
        corners[i] = {(i & 1) ? 0.5 : -0.5, 0.625 + ((i & 2) ? 0.5 : -0.5), 2 + ((i & 4) ? 0.5 : -0.5)};
    for (auto _ : st) {
        cubeplane(view, 0, 1, 2, corners, fire.region.w, fire.region.h, warpinbuf, fire.region.x, fire.region.y,
                  buffer, pitch);
        benchmark::ClobberMemory();
    }
}

// ---- The whole sequence --------------------------------------------------------

// All nine scenes headless, as lumova-render --bench plays them, less the
// process around them. The sequence sets up and frees its own frame buffer
// and atlas; the ones the other cases use are put back after it.
void bm_sequence(benchmark::State& st) {
    pixel* const frame = buffer;
    pixel* const atlas = warpinbuf;
    long long frames = 0;
    headless_sink sink;
    sink.ctx = &frames;
    sink.frame = [](void* ctx, int, int, const pixel*) { ++*static_cast<long long*>(ctx); };
    for (auto _ : st) {
        if (run_headless(sink) != 0) st.SkipWithError("the sequence failed");
        benchmark::ClobberMemory();
    }
    buffer = frame;
    warpinbuf = atlas;
    headless_use(headless_sink{});
    if (st.iterations() > 0) st.counters["frames"] = static_cast<double>(frames) / st.iterations();
}

// ---- One bar of music ------------------------------------------------------

long long sound_bytes = 0;
bool tables_built = false;

void bm_music_bar(benchmark::State& st) {
    headless_sink sink;
    sink.sound = [](void*, const void* data, int len) {
        benchmark::DoNotOptimize(data);
        sound_bytes += len;
    };
    headless_use(sink);
    // The first call only builds the tables; its start message goes to the
    // sink, which has no notice hook.
    if (!tables_built) {
        musikfueller();
        tables_built = true;
    }
    sound_bytes = 0;
    for (auto _ : st) musikfueller();
    if (st.iterations() > 0) st.counters["bar_bytes"] = static_cast<double>(sound_bytes) / st.iterations();
    headless_use(headless_sink{});
}

// ---- One push to an X server -------------------------------------------------

class private_x {
public:
    ~private_x() { stop(); }

    // A window of the demo's size on a fresh Xvfb, mapped, with an image
    // over a frame of our own; false when no server could be had.
    bool ready() {
        if (dis_ || tried_) return dis_ != nullptr;
        tried_ = true;
        server_ = std::make_unique<xserver>();
        if (!server_->ok()) return false;
        dis_ = XOpenDisplay(server_->display().c_str());
        if (!dis_) return false;
        const int screen = DefaultScreen(dis_);
        if (DefaultDepth(dis_, screen) != 24) return false;
        win_ = XCreateSimpleWindow(dis_, RootWindow(dis_, screen), 0, 0, screen_w, screen_h, 0, 0, 0);
        XSelectInput(dis_, win_, StructureNotifyMask);
        XMapWindow(dis_, win_);
        XEvent ev;
        do XWindowEvent(dis_, win_, StructureNotifyMask, &ev);
        while (ev.type != MapNotify);
        gc_ = XCreateGC(dis_, win_, 0, nullptr);
        frame_.assign(pitch * screen_h, 0x00336699u);
        xim_ = XCreateImage(dis_, DefaultVisual(dis_, screen), 24, ZPixmap, 0, reinterpret_cast<char*>(frame_.data()),
                            screen_w, screen_h, 32, 4 * pitch);
        return xim_ != nullptr;
    }

    void push() {
        XPutImage(dis_, win_, gc_, xim_, 0, 0, 0, 0, screen_w, screen_h);
        XSync(dis_, False);
    }

    void stop() {
        if (xim_) {
            xim_->data = nullptr;  // the frame is ours
            XDestroyImage(xim_);
            xim_ = nullptr;
        }
        if (dis_) {
            XCloseDisplay(dis_);
            dis_ = nullptr;
        }
        server_.reset();
    }

private:
    bool tried_ = false;
    std::unique_ptr<xserver> server_;
    Display* dis_ = nullptr;
    Window win_ = 0;
    GC gc_ = nullptr;
    XImage* xim_ = nullptr;
    std::vector<pixel> frame_;
};

private_x xvfb;

void bm_push(benchmark::State& st) {
    if (!xvfb.ready()) {
        st.SkipWithError("no Xvfb: cannot start a private X server with a 24-bit screen");
        return;
    }
    const auto t0 = clock_type::now();
    for (auto _ : st) xvfb.push();
    report_floor(st, frame_bytes, elapsed_ns(t0));
}

// ---- The cases, in the sequence's order ----------------------------------------

// The exponent of the mosaic's zoom walk whose Mandelbrot tile frame is
// slowest, each exponent taken at its best of several frames.
int find_apfel_tile_worst() {
    const effect_part& p = part_of(cube_scene, "apfel_step");
    p.setup(origin_of(cube_scene, p), p.region.w, p.region.h);
    scene_state s;
    int worst_e = -42;
    double worst = -1;
    for (s.mosaic.e = -42; s.mosaic.e <= 100; ++s.mosaic.e) {
        p.frame(s);
        double best = 1e300;
        for (int rep = 0; rep < 7; ++rep) {
            const auto t0 = clock_type::now();
            p.frame(s);
            benchmark::ClobberMemory();
            best = std::min(best, elapsed_ns(t0));
        }
        if (best > worst) {
            worst = best;
            worst_e = s.mosaic.e;
        }
    }
    p.release();
    std::fprintf(stderr, "Mandelbrot tile: worst frame of the zoom walk at e = %d (%.1f us)\n", worst_e,
                 worst / 1000.0);
    return worst_e;
}

std::string size_name(const effect_part& p) { return std::to_string(p.region.w) + "x" + std::to_string(p.region.h); }

// Each scene, then each of its effects on its region; the mosaic's tiles
// over the cube scene's walk, where most of their frames are. Set-ups carry
// state from one to the next as in the sequence (the plasma's field only
// ever shrinks), so the cases run in the sequence's order.
std::vector<frame_case> sequence_cases(int apfel_tile_worst_e) {
    std::vector<frame_case> cases;
    for (int n = 0; n < scene_count; ++n) {
        const scene_info& sc = scene_table[n];
        cases.push_back({"scene/" + std::to_string(n + 1), &sc, nullptr, scene_step, {}, frame_bytes, sc.atlas});
        // The scene again at each vector level below the processor's own, as
        // a processor without the wider registers runs it (GLIBC_TUNABLES
        // takes the whole process down a level instead).
        const frame_case own = cases.back();
        for (int l = static_cast<int>(simd::baseline); l < static_cast<int>(simd_level()); ++l) {
            frame_case c = own;
            c.pinned = true;
            c.level = static_cast<simd>(l);
            c.name += std::string("/") + simd_name(c.level);
            cases.push_back(c);
        }
        if (n + 1 < scene_count && scene_table[n + 1].parts == sc.parts) continue;
        const bool tiles = sc.part_count > 1;
        for (int i = 0; i < sc.part_count; ++i) {
            const effect_part& p = sc.parts[i];
            const std::string name = std::string("effect/") + p.effect + "/" + (tiles ? "tile" : "") + size_name(p);
            if (std::strcmp(p.effect, "apfel_step") == 0) continue;  // below, at fixed depths
            cases.push_back({name, &sc, &p, part_step, {}, 0});
        }
    }
    // The Mandelbrot's frames cost what their depth costs: its two ends in
    // scene 5, the worst exponent for the tile.
    const effect_part& zoom = part_of(mandelbrot_scene, "apfel_step");
    scene_state deepest, widest, worst;
    deepest.zoom = {50, -1};
    widest.zoom = {-42, 1};
    worst.mosaic.e = apfel_tile_worst_e;
    const std::string zoom_name = "effect/apfel_step/" + size_name(zoom);
    cases.push_back({zoom_name + "/deepest_e=50", &mandelbrot_scene, &zoom, held_step, deepest, 0});
    cases.push_back({zoom_name + "/widest_e=-42", &mandelbrot_scene, &zoom, held_step, widest, 0});
    const effect_part& tile = part_of(cube_scene, "apfel_step");
    cases.push_back({"effect/apfel_step/tile" + size_name(tile) + "/worst_e=" + std::to_string(apfel_tile_worst_e),
                     &cube_scene, &tile, held_step, worst, 0});

    cases.push_back({"warper/do_warper", &cube_scene, nullptr, compose_step, {}, frame_bytes, true, true});
    cases.push_back({"warper/cube", &cube_scene, nullptr, cube_step, {}, 0, true, true});
    cases.push_back({"warper/cube/pitch512", &cube_scene, nullptr, cube_step_512, {}, 0, true, true});
    return cases;
}

// What each effect case paints, found in a child process so that the cases
// themselves still meet every effect fresh.
void measure_painted(std::vector<frame_case>& cases) {
    int fds[2];
    if (pipe(fds) != 0) return;
    const pid_t pid = fork();
    if (pid < 0) return;
    if (pid == 0) {
        close(fds[0]);
        for (const frame_case& c : cases) {
            const std::size_t bytes = c.part ? painted_bytes(c) : c.bytes;
            if (write(fds[1], &bytes, sizeof bytes) != sizeof bytes) _exit(1);
        }
        _exit(0);
    }
    close(fds[1]);
    for (frame_case& c : cases) {
        std::size_t bytes = 0;
        if (read(fds[0], &bytes, sizeof bytes) != sizeof bytes) break;
        c.bytes = bytes;
    }
    close(fds[0]);
    waitpid(pid, nullptr, 0);
}
}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    init_x();
    init_warper();
    if (!warpinbuf) {
        std::fputs("Not enough memory for the atlas\n", stderr);
        return 1;
    }

    std::vector<frame_case> cases = sequence_cases(find_apfel_tile_worst());
    measure_painted(cases);

    std::vector<std::size_t> floors = {frame_bytes};
    auto add = [&](const std::string& name, auto fn, auto... args) {
        return benchmark::RegisterBenchmark(name.c_str(), fn, args...)->Unit(benchmark::kMicrosecond);
    };
    for (const frame_case& c : cases) {
        add(c.name, bm_frame, &c);
        if (c.bytes) floors.push_back(c.bytes);
    }
    add("warper/background_and_thumbnail", bm_warper_copy)->UseManualTime();
    add("face/cubeplane/128x128", bm_cubeplane);
    add("music/bar", bm_music_bar);
    add("push/xvfb/512x256", bm_push);
    add("sequence/all_scenes", bm_sequence)->Unit(benchmark::kMillisecond);

    warm_up();
    std::sort(floors.begin(), floors.end());
    floors.erase(std::unique(floors.begin(), floors.end()), floors.end());
    for (std::size_t b : floors) {
        floor_ns(b);
        add("floor/memcpy/" + std::to_string(b), bm_floor, b);
    }

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    xvfb.stop();
    close_warper();
    close_x();
    return 0;
}
