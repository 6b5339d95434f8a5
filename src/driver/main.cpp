/*
 * Plays nine scenes in sequence and steps the parameters that animate some of them. A scene is
 * data: its table row names the parts, and run_scene takes the row through set-up, a paced frame
 * loop and release. A scene_state made fresh for each scene carries the parameters; the parts only
 * read it, and the row's advance and ends functions step it. Parts draw straight into the window's
 * buffer, except in the cube scene, where they fill warpinbuf and a compose step runs before the
 * frame is shown.
 */
#include "driver/main.hpp"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "cube/warper.hpp"
#include "effects/apfelmann.hpp"
#include "effects/fire.hpp"
#include "effects/interferenz.hpp"
#include "effects/laser.hpp"
#include "effects/plasma.hpp"
#include "effects/starfield_3d.hpp"
#include "effects/testmuster.hpp"
#include "platform.hpp"
#include "sound/musik.hpp"

const char banner[] =
    "\n This is Lumova, a tiny Linux demo where I collected my favourite\n"
    " oldskool effects on a single 3d spinning cube! Have fun. To skip\n"
    " scenes, press keys. Some 100 MHz needed. You need X11 with 24it\n"
    " colors and 2-3 MB of free RAM, plus /dev/dsp for fake music :-).\n\n"
    " Nine scenes at 20 frames per second, each closed by its rate report;\n"
    " a key press in the window skips a scene, in the last one it quits.\n";

// Each set bit of m multiplies in the matching power: n = 13, binary 1101, gives x * x^4 * x^8.
// Negating as unsigned keeps the lowest int from overflowing, and n = 0 returns 1 whatever x is.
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

// The size is 0.81^e for either sign, since 1.2345679... is 1 / 0.81; e = -42 gives about 7000, e
// = 50 about 0.00003.
float zoom5_size(const zoom_walk& w) {
    return static_cast<float>(w.e < 0 ? POWi(1.2345679012345678, -w.e) : POWi(0.81, w.e));
}

// From -42 it takes 92 steps up to 50 and 71 down to -21, so the scene's 168 frames end on a
// second rise, the last drawn with e = -17.
void zoom5_advance(zoom_walk& w) {
    if (w.d == 1) {
        if (++w.e >= 50) w.d = -1;
    } else {
        if (--w.e <= -21) w.d = 1;
    }
}

// Stays positive, between 0.33 * 1.42 = 0.47 and 2.33 * 1.42 = 3.31.
float mosaic_pattern(const mosaic_params& m) {
    return static_cast<float>((std::sin(2.0 * m.f) + 1.33) * 1.42);
}

float mosaic_zoom(const mosaic_params& m) {
    return static_cast<float>(m.e < 0 ? POWi(1.1111111111111112, -m.e) : POWi(0.9, m.e));
}

// One turn of f takes about 70 steps. d first flips after 142 steps, so scene 8 with its 140
// frames keeps d at 1 and only the cube scene sees it change.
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
    // 7 and 256 share no factor, so p takes all 256 values before it repeats.
    m.p = (m.p + 7) % 256;
}

// a moves in threes, so a > 356 means exactly 357; b > 352 joins it once in 360 calls. With
// everything starting at 0, p agrees for the first time on call 2519: a = 357, b = 353, p = 225.
bool cube_advance(cube_angles& c, int p) {
    c.a += 3;
    c.b += 7;
    if (c.a >= 360) c.a -= 360;
    if (c.b >= 360) c.b -= 360;
    return c.a > 356 && c.b > 352 && p > 220;
}

namespace {
// Origin of a region centred in the 512 x 256 frame.
constexpr part_region centred(int w, int h) { return {(screen_w - w) / 2, (screen_h - h) / 2, w, h}; }

// These wrappers fit the effects to effect_part's pointers through the mode argument: 1 from
// setup, 0 from frame, -1 from release. Size and target are passed at set-up only, so the effect
// has to keep them for its frames.
void testmuster_setup(pixel* o, int w, int h) { testmuster(1, w, h, o, 1.0f); }
void testmuster_release() { testmuster(-1, 0, 0, nullptr, 0.0f); }
void inter_setup(pixel* o, int w, int h) { inter_step(1, w, h, o, 1.0f); }
void inter_release() { inter_step(-1, 0, 0, nullptr, 0.0f); }
void laser_setup(pixel* o, int w, int h) { laser_step(1, w, h, o); }
void laser_frame(const scene_state&) { laser_step(0, 0, 0, nullptr); }
void laser_release() { laser_step(-1, 0, 0, nullptr); }
void plasma_setup(pixel* o, int w, int h) { plasma_step(1, w, h, o, 240); }
void plasma_release() { plasma_step(-1, 0, 0, nullptr, 0); }
void apfel_release() { apfel_step(-1, 0, 0, nullptr, 0.0f); }
void fire_setup(pixel* o, int w, int h) { fire_step(1, w, h, o); }
void fire_frame(const scene_state&) { fire_step(0, 0, 0, nullptr); }
void fire_release() { fire_step(-1, 0, 0, nullptr); }
void star_setup(pixel* o, int w, int h) { star_step(1, w, h, o); }
void star_frame(const scene_state&) { star_step(0, 0, 0, nullptr); }
void star_release() { star_step(-1, 0, 0, nullptr); }

// Scenes 1 to 7: one effect each. The plasma's region reaches past the
// frame's right edge; it draws only the square its shorter side allows.
const effect_part pattern_part[] = {{"testmuster", {0, 0, screen_w, screen_h}, testmuster_setup,
                                     [](const scene_state&) { testmuster(0, 0, 0, nullptr, 1.0f); }, testmuster_release}};
const effect_part rings_part[] = {{"inter_step", centred(192, 192), inter_setup,
                                   [](const scene_state&) { inter_step(0, 0, 0, nullptr, 1.0f); }, inter_release}};
// 512 - 341 leaves 171 columns; the halving rounds down, so the region starts at x = 85.
const effect_part lissajous_part[] = {{"laser_step", centred(341, 256), laser_setup, laser_frame, laser_release}};
// k runs from 0 to 63 here, so the offset climbs from 0 to 252 in fours.
const effect_part plasma_part[] = {{"plasma_step", {128, 0, 512, 256}, plasma_setup,
                                    [](const scene_state& s) { plasma_step(0, 0, 0, nullptr, 4 * s.k); },
                                    plasma_release}};
// At set-up the last argument also picks the point the zoom closes in on: 1.0f gives 0 + 1i, while
// the 42.0f of the tile below is above 41.9 and selects another.
const effect_part zoom_part[] = {{"apfel_step", centred(224, 224),
                                  [](pixel* o, int w, int h) { apfel_step(1, w, h, o, 1.0f); },
                                  [](const scene_state& s) { apfel_step(0, 0, 0, nullptr, zoom5_size(s.zoom)); },
                                  apfel_release}};
const effect_part fire_part[] = {{"fire_step", centred(140, 160), fire_setup, fire_frame, fire_release}};
const effect_part stars_part[] = {{"star_step", {0, 0, screen_w, screen_h}, star_setup, star_frame, star_release}};

// The seven tiles of the mosaic and of the cube scene's atlas, in the order
// they are set up.
const effect_part tile_parts[] = {
    {"star_step", {0, 0, 256, 128}, star_setup, star_frame, star_release},
    {"laser_step", {256, 0, 128, 128}, laser_setup, laser_frame, laser_release},
    {"plasma_step", {384, 0, 128, 128}, plasma_setup,
     [](const scene_state& s) { plasma_step(0, 0, 0, nullptr, s.mosaic.p); }, plasma_release},
    {"fire_step", {0, 128, 128, 128}, fire_setup, fire_frame, fire_release},
    {"testmuster", {128, 128, 128, 128}, testmuster_setup,
     [](const scene_state& s) { testmuster(0, 0, 0, nullptr, mosaic_pattern(s.mosaic)); }, testmuster_release},
    {"inter_step", {256, 128, 128, 128}, inter_setup,
     [](const scene_state& s) { inter_step(0, 0, 0, nullptr, static_cast<float>(s.mosaic.d)); }, inter_release},
    {"apfel_step", {384, 128, 128, 128}, [](pixel* o, int w, int h) { apfel_step(1, w, h, o, 42.0f); },
     [](const scene_state& s) { apfel_step(0, 0, 0, nullptr, mosaic_zoom(s.mosaic)); }, apfel_release},
};

// Taking the array by reference lets n be deduced, so part_count follows the array when parts are
// added.
template <std::size_t n>
constexpr int count(const effect_part (&)[n]) { return static_cast<int>(n); }

// scene_frame calls advance without a null test, so a scene with nothing to step needs this.
void still(scene_state&) {}
void zoom_advance(scene_state& s) { zoom5_advance(s.zoom); }
void mosaic_step(scene_state& s) { mosaic_advance(s.mosaic); }
void cube_compose(const scene_state& s) { do_warper(s.angles.a, s.angles.b); }
bool cube_ends(scene_state& s) { return cube_advance(s.angles, s.mosaic.p); }
}  // namespace

const scene_info scene_table[scene_count] = {
    {"some simple pattern  ", 50, pattern_part, count(pattern_part), false, still, nullptr, nullptr},
    {"Interferenz von 2xSin", 100, rings_part, count(rings_part), false, still, nullptr, nullptr},
    {"Laser-Polar-Lissajous", 100, lissajous_part, count(lissajous_part), false, still, nullptr, nullptr},
    {"Plasma, Virt.Pal.Ani.", 64, plasma_part, count(plasma_part), false, still, nullptr, nullptr},
    {"Animierter Apfelmann ", 168, zoom_part, count(zoom_part), false, zoom_advance, nullptr, nullptr},
    {"really nice FIRE fx  ", 100, fire_part, count(fire_part), false, still, nullptr, nullptr},
    {"3d-Starfield         ", 100, stars_part, count(stars_part), false, still, nullptr, nullptr},
    {"laser, stars and fire", 140, tile_parts, count(tile_parts), false, mosaic_step, nullptr, nullptr},
    {"all, projected on 3d ", -1, tile_parts, count(tile_parts), true, mosaic_step, cube_compose, cube_ends},
};

// Origins are counted in pixels: the tile at (256, 128) starts at 128 * 512 + 256 = 65792.
void scene_setup(const scene_info& sc, pixel* base) {
    for (int i = 0; i < sc.part_count; ++i) {
        const effect_part& p = sc.parts[i];
        p.setup(base + p.region.y * pitch + p.region.x, p.region.w, p.region.h);
    }
}

// Advancing last lets the first frame use the starting values and gives all parts of a frame the
// same state. k is stepped by the caller's loop, not here.
void scene_frame(const scene_info& sc, scene_state& s) {
    for (int i = 0; i < sc.part_count; ++i) sc.parts[i].frame(s);
    sc.advance(s);
}

void scene_release(const scene_info& sc) {
    for (int i = 0; i < sc.part_count; ++i) sc.parts[i].release();
}

namespace {
// False when the window was asked to close: the program ends after this
// scene as after a key press in the last one.
bool run_scene(int n) {
    const scene_info& sc = scene_table[n];
    scene_setup(sc, sc.atlas ? warpinbuf : buffer);
    init_fps();
    scene_state s;
    int key = 1;
    for (s.k = 0;; ++s.k) {
        // One call takes one key press, so a second press still queued skips the next scene before
        // its first frame.
        if ((key = event_x()) <= 0) break;
        // A limit of 50 draws k = 0 .. 49.
        if (sc.frame_limit >= 0 && s.k >= sc.frame_limit) break;
        scene_frame(sc, s);
        next_fps();
        if (sc.compose) sc.compose(s);
        if (sc.ends && sc.ends(s)) break;  // composed, never shown
        show_x();
        gettime();
    }
    // Every way out of the loop comes through here, so a skipped scene is reported and released
    // too.
    show_fps(sc.label);
    scene_release(sc);
    // A key press leaves 0 and still means go on; only a close request gives false.
    return key >= 0;
}
}  // namespace

int play_scenes() {
    if (run_scene(0)) {
        oss_notice("OSS Sound wird nun im Fork-Modus aktiviert!\n");
        gettime();
        oss_forkplayer(musikfueller);
        // n reaches 8 only if no scene on the way was closed; a close during entry 4 leaves n at 4
        // and the cube is skipped.
        int n = 1;
        while (n < 8 && run_scene(n)) ++n;
        if (n == 8) {
            // Must precede run_scene(8), which hands warpinbuf to the parts as their base.
            init_warper();
            if (!warpinbuf) {
                oss_close();
                close_x();
                std::puts("Not enough memory for WARPED effects, sorry.");
                std::exit(1);
            }
            // The result does not matter: the shut-down follows either way.
            run_scene(8);
            close_warper();
        }
    }
    oss_close();
    close_x();
    return 0;
}

int lumova_main() {
    // Line by line even into a pipe: a signal that ends the process with
    // _exit must not take report lines already printed with it.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    signalbehandler();
    // Comes before the banner because a failing init_x promises nothing on stdout.
    init_x();
    oss_open();
    std::fputs(banner, stdout);
    std::fputs("\n", stdout);
    return play_scenes();
}
