// What one frame costs: every effect on every region the scene sequence gives
// it, every scene as a whole, the cube scene's composition, one bar of music
// and one push to an X server, each set against the cheapest thing a frame
// could possibly be, a memcpy of the bytes it writes.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cube/textur.hpp"
#include "cube/warper.hpp"
#include "display/grafik.hpp"
#include "driver/main.hpp"
#include "effects/apfelmann.hpp"
#include "effects/fire.hpp"
#include "effects/interferenz.hpp"
#include "effects/laser.hpp"
#include "effects/plasma.hpp"
#include "effects/starfield_3d.hpp"
#include "effects/testmuster.hpp"
#include "headless/headless.hpp"
#include "sound/musik.hpp"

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

// ---- Regions and walks ---------------------------------------------------

pixel* at(pixel* base, int x, int y) { return base + y * pitch + x; }
pixel* centred(pixel* base, int w, int h) { return at(base, (screen_w - w) / 2, (screen_h - h) / 2); }

// The sequencer's animation state, stepped frame by frame as it steps it.
struct walk {
    int k = 0;
    zoom_walk zoom;
    mosaic_params mosaic;
    cube_angles angles;
};

int apfel_tile_worst_e = -42;

// One frame of a case; true when the sequence would end that run of the
// effects there, so the next frame needs a fresh set-up.
using frame_fn = bool (*)(walk&);

struct frame_case {
    std::string name;
    std::size_t bytes;  // what one frame writes; 0 for no floor
    void (*setup)();
    frame_fn frame;
    void (*release)();
    bool quiet = false;  // the cube prints a line at some angles
};

// The cube's diagnostic line and the music's start message would land
// between the benchmark's rows.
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

// Several effects drift frame by frame (the interference's rings shrink
// towards zero wavelength, where every sine gets dearer), so no effect runs
// past the frames the sequence gives it: at the end of a scene's run the
// effects are set up anew, outside the timing.
void bm_frame(benchmark::State& st, const frame_case* c) {
    quiet q(c->quiet, stdout);
    c->setup();
    walk w;
    double fresh_ns = 0;
    const auto t0 = clock_type::now();
    for (auto _ : st) {
        const bool over = c->frame(w);
        benchmark::ClobberMemory();
        if (over) {
            st.PauseTiming();
            const auto r0 = clock_type::now();
            c->release();
            c->setup();
            w = walk{};
            fresh_ns += elapsed_ns(r0);
            st.ResumeTiming();
        }
    }
    const double ns = elapsed_ns(t0) - fresh_ns;
    c->release();
    report_floor(st, c->bytes, ns);
}

// Scenes 1 to 8 end at their frame limit.
bool limit(walk& w, int scene) { return ++w.k == scene_table[scene - 1].frame_limit; }

// Most tile frames are the cube scene's: its walk, to its end test.
bool tile_walk(walk& w) {
    mosaic_advance(w.mosaic);
    return cube_advance(w.angles, w.mosaic.p);
}

constexpr std::size_t px(int w, int h) { return sizeof(pixel) * static_cast<std::size_t>(w) * h; }
constexpr std::size_t tile = px(128, 128);

void nothing() {}

void testmuster_full() { testmuster(1, 512, 256, at(buffer, 0, 0), 1.0f); }
bool testmuster_scene(walk& w) {
    testmuster(0, 0, 0, nullptr, 1.0f);
    return limit(w, 1);
}
void testmuster_release() { testmuster(-1, 0, 0, nullptr, 0.0f); }

void inter_centred() { inter_step(1, 192, 192, centred(buffer, 192, 192), 1.0f); }
bool inter_scene(walk& w) {
    inter_step(0, 0, 0, nullptr, 1.0f);
    return limit(w, 2);
}
void inter_release() { inter_step(-1, 0, 0, nullptr, 0.0f); }

void laser_centred() { laser_step(1, 341, 256, centred(buffer, 341, 256)); }
bool laser_scene(walk& w) {
    laser_step(0, 0, 0, nullptr);
    return limit(w, 3);
}
void laser_release() { laser_step(-1, 0, 0, nullptr); }

void plasma_wide() { plasma_step(1, 512, 256, at(buffer, 128, 0), 240); }
bool plasma_scene(walk& w) {
    plasma_step(0, 0, 0, nullptr, 4 * w.k);
    return limit(w, 4);
}
void plasma_release() { plasma_step(-1, 0, 0, nullptr, 0); }

void apfel_centred() { apfel_step(1, 224, 224, centred(buffer, 224, 224), 1.0f); }
bool apfel_scene(walk& w) {
    apfel_step(0, 0, 0, nullptr, zoom5_size(w.zoom));
    zoom5_advance(w.zoom);
    return limit(w, 5);
}
void apfel_release() { apfel_step(-1, 0, 0, nullptr, 0.0f); }

void fire_centred() { fire_step(1, 140, 160, centred(buffer, 140, 160)); }
bool fire_scene(walk& w) {
    fire_step(0, 0, 0, nullptr);
    return limit(w, 6);
}
void fire_release() { fire_step(-1, 0, 0, nullptr); }

void star_full() { star_step(1, 512, 256, at(buffer, 0, 0)); }
bool star_scene(walk& w) {
    star_step(0, 0, 0, nullptr);
    return limit(w, 7);
}
void star_release() { star_step(-1, 0, 0, nullptr); }

// Bytes are the pixels a frame paints: the plasma only its square, the
// interference only its even-sized part.
const std::vector<frame_case> effect_cases = {
    {"effect/testmuster/512x256", px(512, 256), testmuster_full, testmuster_scene, testmuster_release},
    {"effect/testmuster/tile128x128", tile, [] { testmuster(1, 128, 128, at(buffer, 128, 128), 1.0f); },
     [](walk& w) {
         testmuster(0, 0, 0, nullptr, mosaic_pattern(w.mosaic));
         return tile_walk(w);
     },
     testmuster_release},

    {"effect/inter_step/192x192", px(190, 190), inter_centred, inter_scene, inter_release},
    {"effect/inter_step/tile128x128", px(126, 126), [] { inter_step(1, 128, 128, at(buffer, 256, 128), 1.0f); },
     [](walk& w) {
         inter_step(0, 0, 0, nullptr, static_cast<float>(w.mosaic.d));
         return tile_walk(w);
     },
     inter_release},

    {"effect/laser_step/341x256", px(341, 256), laser_centred, laser_scene, laser_release},
    {"effect/laser_step/tile128x128", tile, [] { laser_step(1, 128, 128, at(buffer, 256, 0)); },
     [](walk& w) {
         laser_step(0, 0, 0, nullptr);
         return tile_walk(w);
     },
     laser_release},

    {"effect/plasma_step/512x256", px(256, 256), plasma_wide, plasma_scene, plasma_release},
    {"effect/plasma_step/tile128x128", tile, [] { plasma_step(1, 128, 128, at(buffer, 384, 0), 240); },
     [](walk& w) {
         plasma_step(0, 0, 0, nullptr, w.mosaic.p);
         return tile_walk(w);
     },
     plasma_release},

    {"effect/apfel_step/224x224/deepest_e=50", px(224, 224), apfel_centred,
     [](walk&) {
         apfel_step(0, 0, 0, nullptr, zoom5_size({50, -1}));
         return false;
     },
     apfel_release},
    {"effect/apfel_step/224x224/widest_e=-42", px(224, 224), apfel_centred,
     [](walk&) {
         apfel_step(0, 0, 0, nullptr, zoom5_size({-42, 1}));
         return false;
     },
     apfel_release},
    // The tile's name gets its worst exponent once that is measured.
    {"effect/apfel_step/tile128x128/worst_e=", tile, [] { apfel_step(1, 128, 128, at(buffer, 384, 128), 42.0f); },
     [](walk&) {
         apfel_step(0, 0, 0, nullptr, mosaic_zoom({apfel_tile_worst_e, 1, 0, 0.0f}));
         return false;
     },
     apfel_release},

    {"effect/fire_step/140x160", px(140, 160), fire_centred, fire_scene, fire_release},
    {"effect/fire_step/tile128x128", tile, [] { fire_step(1, 128, 128, at(buffer, 0, 128)); },
     [](walk& w) {
         fire_step(0, 0, 0, nullptr);
         return tile_walk(w);
     },
     fire_release},

    {"effect/star_step/512x256", px(512, 256), star_full, star_scene, star_release},
    {"effect/star_step/tile256x128", px(256, 128), [] { star_step(1, 256, 128, at(buffer, 0, 0)); },
     [](walk& w) {
         star_step(0, 0, 0, nullptr);
         return tile_walk(w);
     },
     star_release},
};

// A scene's frame walks its parameters over the scene's own frames and
// starts over, so the figure is the scene's mean frame.
const std::vector<frame_case> scene_cases = {
    {"scene/1", frame_bytes, testmuster_full, testmuster_scene, testmuster_release},
    {"scene/2", frame_bytes, inter_centred, inter_scene, inter_release},
    {"scene/3", frame_bytes, laser_centred, laser_scene, laser_release},
    {"scene/4", frame_bytes, plasma_wide, plasma_scene, plasma_release},
    {"scene/5", frame_bytes, apfel_centred, apfel_scene, apfel_release},
    {"scene/6", frame_bytes, fire_centred, fire_scene, fire_release},
    {"scene/7", frame_bytes, star_full, star_scene, star_release},
    {"scene/8", frame_bytes, [] { tiles_setup(buffer); },
     [](walk& w) {
         tiles_frame(w.mosaic);
         mosaic_advance(w.mosaic);
         return limit(w, 8);
     },
     tiles_release},
    {"scene/9", frame_bytes, [] { tiles_setup(warpinbuf); },
     [](walk& w) {
         tiles_frame(w.mosaic);
         mosaic_advance(w.mosaic);
         do_warper(w.angles.a, w.angles.b);
         return cube_advance(w.angles, w.mosaic.p);
     },
     tiles_release, true},
    // The composition alone, over the cube scene's angles.
    {"warper/do_warper", frame_bytes, nothing,
     [](walk& w) {
         do_warper(w.angles.a, w.angles.b);
         cube_advance(w.angles, 0);
         return false;
     },
     nothing, true},
    {"warper/cube", 0, nothing,
     [](walk& w) {
         cube(w.angles.a, w.angles.b, warpinbuf, buffer);
         cube_advance(w.angles, 0);
         return false;
     },
     nothing, true},
};

// The background and thumbnail copy: do_warper less the cube it draws, both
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
        cube(c.a, c.b, warpinbuf, buffer);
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
    viewrec view;
    setview({0, 2, 0}, {0.5, 0, 2}, view);
    vektor corners[8];
    for (int i = 0; i < 8; ++i)
        corners[i] = {(i & 1) ? 0.5 : -0.5, 0.625 + ((i & 2) ? 0.5 : -0.5), 2 + ((i & 4) ? 0.5 : -0.5)};
    for (auto _ : st) {
        cubeplane(view, 0, 1, 2, corners, 128, 128, warpinbuf, 0, 128, buffer);
        benchmark::ClobberMemory();
    }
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
    if (!tables_built) {
        quiet q(true, stderr);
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
        if (!start_server()) return false;
        dis_ = XOpenDisplay(display_.c_str());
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
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    bool start_server() {
        int fds[2];
        if (pipe(fds) != 0) return false;
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            close(fds[0]);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                   "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string num;
        char ch;
        while (read(fds[0], &ch, 1) == 1 && ch != '\n') num += ch;
        close(fds[0]);
        if (num.empty()) return false;
        display_ = ":" + num;
        return true;
    }

    pid_t pid_ = -1;
    bool tried_ = false;
    std::string display_;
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

// The exponent of the mosaic's zoom walk whose Mandelbrot tile frame is
// slowest, each exponent taken at its best of several frames.
int find_apfel_tile_worst() {
    apfel_step(1, 128, 128, at(buffer, 384, 128), 42.0f);
    int worst_e = -42;
    double worst = -1;
    for (int e = -42; e <= 100; ++e) {
        const float r = mosaic_zoom({e, 1, 0, 0.0f});
        apfel_step(0, 0, 0, nullptr, r);
        double best = 1e300;
        for (int rep = 0; rep < 7; ++rep) {
            const auto t0 = clock_type::now();
            apfel_step(0, 0, 0, nullptr, r);
            benchmark::ClobberMemory();
            best = std::min(best, elapsed_ns(t0));
        }
        if (best > worst) {
            worst = best;
            worst_e = e;
        }
    }
    apfel_step(-1, 0, 0, nullptr, 0.0f);
    std::fprintf(stderr, "Mandelbrot tile: worst frame of the zoom walk at e = %d (%.1f us)\n", worst_e,
                 worst / 1000.0);
    return worst_e;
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
    // Something other than zeros to map onto the cube.
    tiles_setup(warpinbuf);
    tiles_frame(mosaic_params{});
    tiles_release();

    apfel_tile_worst_e = find_apfel_tile_worst();

    std::vector<std::size_t> floors;
    auto add = [&](const frame_case& c, const std::string& name) {
        benchmark::RegisterBenchmark(name.c_str(), bm_frame, &c)->Unit(benchmark::kMicrosecond);
        if (c.bytes) floors.push_back(c.bytes);
    };
    for (const frame_case& c : effect_cases) {
        const bool worst = c.name.back() == '=';
        add(c, worst ? c.name + std::to_string(apfel_tile_worst_e) : c.name);
    }
    for (const frame_case& c : scene_cases) add(c, c.name);
    benchmark::RegisterBenchmark("warper/background_and_thumbnail", bm_warper_copy)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("face/cubeplane/128x128", bm_cubeplane)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("music/bar", bm_music_bar)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("push/xvfb/512x256", bm_push)->Unit(benchmark::kMicrosecond);

    warm_up();
    std::sort(floors.begin(), floors.end());
    floors.erase(std::unique(floors.begin(), floors.end()), floors.end());
    for (std::size_t b : floors) {
        floor_ns(b);
        benchmark::RegisterBenchmark(("floor/memcpy/" + std::to_string(b)).c_str(), bm_floor, b)
            ->Unit(benchmark::kMicrosecond);
    }

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    xvfb.stop();
    close_warper();
    close_x();
    return 0;
}
