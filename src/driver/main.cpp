#include "driver/main.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "cube/warper.hpp"
#include "display/fps.hpp"
#include "display/grafik.hpp"
#include "effects/apfelmann.hpp"
#include "effects/fire.hpp"
#include "effects/interferenz.hpp"
#include "effects/laser.hpp"
#include "effects/plasma.hpp"
#include "effects/starfield_3d.hpp"
#include "effects/testmuster.hpp"
#include "sound/musik.hpp"
#include "sound/oss.hpp"

const char banner[] =
    "\n This is Lumova, a tiny Linux demo where I collected my favourite\n"
    " oldskool effects on a single 3d spinning cube! Have fun. To skip\n"
    " scenes, press keys. Some 100 MHz needed. You need X11 with 24it\n"
    " colors and 2-3 MB of free RAM, plus /dev/dsp for fake music :-).\n\n"
    " Nine scenes at 20 frames per second, each closed by its rate report;\n"
    " a key press in the window skips a scene, in the last one it quits.\n";

const scene_info scene_table[scene_count] = {
    {"some simple pattern  ", 50},
    {"Interferenz von 2xSin", 100},
    {"Laser-Polar-Lissajous", 100},
    {"Plasma, Virt.Pal.Ani.", 64},
    {"Animierter Apfelmann ", 168},
    {"really nice FIRE fx  ", 100},
    {"3d-Starfield         ", 100},
    {"laser, stars and fire", 140},
    {"all, projected on 3d ", -1},
};

double POWi(double x, int n) {
    double base = n < 0 ? 1.0 / x : x;
    unsigned m = n < 0 ? 0u - static_cast<unsigned>(n) : static_cast<unsigned>(n);
    double result = 1.0;
    for (;;) {
        if (m & 1u) result *= base;
        m >>= 1;
        if (m == 0) return result;
        base *= base;
    }
}

float zoom5_size(const zoom_walk& w) {
    return static_cast<float>(w.e < 0 ? POWi(1.2345679012345678, -w.e) : POWi(0.81, w.e));
}

void zoom5_advance(zoom_walk& w) {
    if (w.d == 1) {
        if (++w.e >= 50) w.d = -1;
    } else {
        if (--w.e <= -21) w.d = 1;
    }
}

float mosaic_pattern(const mosaic_params& m) {
    return static_cast<float>((std::sin(2.0 * m.f) + 1.33) * 1.42);
}

float mosaic_zoom(const mosaic_params& m) {
    return static_cast<float>(m.e < 0 ? POWi(1.1111111111111112, -m.e) : POWi(0.9, m.e));
}

void mosaic_advance(mosaic_params& m) {
    constexpr float step = 0.08975979f;
    constexpr double two_pi = 6.283185307179586;
    const double sum = static_cast<double>(m.f) + static_cast<double>(step);
    m.f = static_cast<float>(sum > two_pi ? sum - two_pi : sum);
    if (m.d == 1) {
        if (++m.e >= 100) m.d = -1;
    } else {
        if (--m.e <= -42) m.d = 1;
    }
    m.p = (m.p + 7) % 256;
}

bool cube_advance(cube_angles& c, int p) {
    c.a += 3;
    c.b += 7;
    if (c.a >= 360) c.a -= 360;
    if (c.b >= 360) c.b -= 360;
    return c.a > 356 && c.b > 352 && p > 220;
}

namespace {
pixel* at(pixel* base, int x, int y) { return base + y * pitch + x; }
}  // namespace

void tiles_setup(pixel* base) {
    star_step(1, 256, 128, at(base, 0, 0));
    laser_step(1, 128, 128, at(base, 256, 0));
    plasma_step(1, 128, 128, at(base, 384, 0), 240);
    fire_step(1, 128, 128, at(base, 0, 128));
    testmuster(1, 128, 128, at(base, 128, 128), 1.0f);
    inter_step(1, 128, 128, at(base, 256, 128), 1.0f);
    apfel_step(1, 128, 128, at(base, 384, 128), 42.0f);
}

void tiles_frame(const mosaic_params& m) {
    testmuster(0, 0, 0, nullptr, mosaic_pattern(m));
    star_step(0, 0, 0, nullptr);
    laser_step(0, 0, 0, nullptr);
    fire_step(0, 0, 0, nullptr);
    apfel_step(0, 0, 0, nullptr, mosaic_zoom(m));
    plasma_step(0, 0, 0, nullptr, m.p);
    inter_step(0, 0, 0, nullptr, static_cast<float>(m.d));
}

void tiles_release() {
    fire_step(-1, 0, 0, nullptr);
    star_step(-1, 0, 0, nullptr);
    laser_step(-1, 0, 0, nullptr);
    testmuster(-1, 0, 0, nullptr, 0.0f);
    apfel_step(-1, 0, 0, nullptr, 0.0f);
    plasma_step(-1, 0, 0, nullptr, 0);
    inter_step(-1, 0, 0, nullptr, 0.0f);
}

namespace {
struct scene_state {
    int k = 0;
    zoom_walk zoom;
    mosaic_params mosaic;
};

// A scene's calls: set-up for the buffer it draws into, one frame, release.
struct scene_calls {
    void (*setup)(pixel* base);
    void (*frame)(scene_state& s);
    void (*release)();
};

// Origin of a region centred in the 512 x 256 frame.
pixel* centred(pixel* base, int w, int h) { return at(base, (screen_w - w) / 2, (screen_h - h) / 2); }

// Scenes 1 to 8, in the order of scene_table.
const scene_calls calls[8] = {
    {[](pixel* b) { testmuster(1, 512, 256, at(b, 0, 0), 1.0f); },
     [](scene_state&) { testmuster(0, 0, 0, nullptr, 1.0f); },
     [] { testmuster(-1, 0, 0, nullptr, 0.0f); }},
    {[](pixel* b) { inter_step(1, 192, 192, centred(b, 192, 192), 1.0f); },
     [](scene_state&) { inter_step(0, 0, 0, nullptr, 1.0f); },
     [] { inter_step(-1, 0, 0, nullptr, 0.0f); }},
    {[](pixel* b) { laser_step(1, 341, 256, centred(b, 341, 256)); },
     [](scene_state&) { laser_step(0, 0, 0, nullptr); },
     [] { laser_step(-1, 0, 0, nullptr); }},
    {[](pixel* b) { plasma_step(1, 512, 256, at(b, 128, 0), 240); },
     [](scene_state& s) { plasma_step(0, 0, 0, nullptr, 4 * s.k); },
     [] { plasma_step(-1, 0, 0, nullptr, 0); }},
    {[](pixel* b) { apfel_step(1, 224, 224, centred(b, 224, 224), 1.0f); },
     [](scene_state& s) {
         apfel_step(0, 0, 0, nullptr, zoom5_size(s.zoom));
         zoom5_advance(s.zoom);
     },
     [] { apfel_step(-1, 0, 0, nullptr, 0.0f); }},
    {[](pixel* b) { fire_step(1, 140, 160, centred(b, 140, 160)); },
     [](scene_state&) { fire_step(0, 0, 0, nullptr); },
     [] { fire_step(-1, 0, 0, nullptr); }},
    {[](pixel* b) { star_step(1, 512, 256, at(b, 0, 0)); },
     [](scene_state&) { star_step(0, 0, 0, nullptr); },
     [] { star_step(-1, 0, 0, nullptr); }},
    {tiles_setup,
     [](scene_state& s) {
         tiles_frame(s.mosaic);
         mosaic_advance(s.mosaic);
     },
     tiles_release},
};

void run_scene(int n) {
    const scene_calls& c = calls[n];
    const scene_info& info = scene_table[n];
    c.setup(buffer);
    init_fps();
    scene_state s;
    for (s.k = 0;; ++s.k) {
        if (!event_x()) break;
        if (s.k >= info.frame_limit) break;
        c.frame(s);
        next_fps();
        show_x();
        gettime();
    }
    show_fps(info.label);
    c.release();
}

void run_cube_scene() {
    tiles_setup(warpinbuf);
    init_fps();
    mosaic_params m;
    cube_angles c;
    for (;;) {
        if (!event_x()) break;
        tiles_frame(m);
        mosaic_advance(m);
        next_fps();
        do_warper(c.a, c.b);
        if (cube_advance(c, m.p)) break;  // composed, never shown
        show_x();
        gettime();
    }
    show_fps(scene_table[8].label);
    tiles_release();
}
}  // namespace

int play_scenes() {
    run_scene(0);
    std::fputs("OSS Sound wird nun im Fork-Modus aktiviert!\n", stderr);
    gettime();
    oss_forkplayer(musikfueller);
    for (int n = 1; n < 8; ++n) run_scene(n);

    init_warper();
    if (!warpinbuf) {
        oss_close();
        close_x();
        std::puts("Not enough memory for WARPED effects, sorry.");
        std::exit(1);
    }
    run_cube_scene();
    close_warper();
    oss_close();
    close_x();
    return 0;
}

int lumova_main() {
    // Line by line even into a pipe: a signal that ends the process with
    // _exit must not take report lines already printed with it.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    signalbehandler();
    init_x();
    oss_open();
    std::fputs(banner, stdout);
    std::fputs("\n", stdout);
    return play_scenes();
}
