#include "effects/laser.hpp"

#include <cmath>

namespace {
constexpr double two_pi = 6.283185307179586;
constexpr int trail = 1500;  // points kept visible
constexpr int swing = 288;   // points per radius swing
constexpr int per_frame = 96;
constexpr int colours = 48;  // palette entries, one turn of the colour wheel
static_assert(two_pi / swing == 0.02181661564992912 && two_pi / colours == 0.1308996938995747);

pixel* ziel = nullptr;
int breite = 0, hoehe = 0;  // region size, for the edge guard of small regions
int xhalf = 0, yhalf = 0;
pixel bgcolor = 0x202020;
pixel laserpal[colours];
double rad_sintab_x[swing];
double rad_sintab_y[swing];
int xbuf[trail];
int ybuf[trail];
int nput = 0;
int rphi = 0;
double phi = 0.0;  // carries over: the next set-up's palette starts here
int la_cnt = 0;
bool ready = false;

pixel component(double v) { return static_cast<pixel>(128 + std::lrint(127.0 * std::sin(v))); }

// Points stay inside every region but those with an even side below 22
// pixels, where one can fall just past the right or bottom edge: those are
// neither drawn nor erased.
void put(int x, int y, pixel v) {
    if (x >= 0 && x < breite && y >= 0 && y < hoehe) ziel[y * pitch + x] = v;
}

void frame() {
    if (!ready) return;
    constexpr double K = 6.283185307179587e-05;
    constexpr double Q = 0.01713472986300236;
    int n = la_cnt;
    // The step comes from the counter before it wraps; the wrap takes 99999
    // so later frames no longer start on a multiple of 96.
    double c = Q * std::sin(n * K);
    if (n * K >= two_pi) n -= 99999;
    for (int i = 0; i < per_frame; ++i) {
        if (n % per_frame == 0) c = Q * std::sin(n * K);
        ++n;
        put(xbuf[nput], ybuf[nput], bgcolor);
        const int x = xhalf + static_cast<int>(std::nearbyint(std::sin(phi) * rad_sintab_x[rphi]));
        const int y = yhalf + static_cast<int>(std::nearbyint(std::cos(phi) * rad_sintab_y[rphi]));
        xbuf[nput] = x;
        ybuf[nput] = y;
        put(x, y, laserpal[n % colours]);
        phi = phi + c;
        if (++nput == trail) nput = 0;
        if (++rphi == swing) rphi = 0;
        if (phi >= two_pi) phi = phi - two_pi;
    }
    la_cnt = n;
}

void release() {
    if (!ready) return;
    for (int k = 0; k < trail; ++k) put(xbuf[k], ybuf[k], bgcolor);
    ready = false;
}

void setup(int width, int height, pixel* target) {
    nput = 0;
    rphi = 0;
    for (int k = 0; k < trail; ++k) xbuf[k] = ybuf[k] = 0;
    la_cnt = 0;
    bgcolor = 0x202020;
    ziel = target;
    breite = width;
    hoehe = height;
    // 0.667 pi, not 2 pi / 3: the three phases are not quite evenly spread.
    constexpr double shift = 2.0954422999443922;
    for (int i = 0; i < colours; ++i) {
        laserpal[i] = component(phi - shift) << 16 | component(phi) << 8 | component(phi + shift);
        phi = phi + two_pi / colours;
    }
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) ziel[y * pitch + x] = bgcolor;
    xhalf = width >> 1;
    yhalf = height >> 1;
    // Accumulated angle, not k times the step: the tables follow the sum.
    double a = 0.0;
    for (int k = 0; k < swing; ++k) {
        const double s = 0.95 * std::sin(a);
        rad_sintab_x[k] = s * xhalf;
        rad_sintab_y[k] = s * yhalf;
        a = a + two_pi / swing;
    }
    phi = 0.0;
    ready = true;
}
}  // namespace

void laser_step(int mode, int width, int height, pixel* target) {
    if (mode == 1) setup(width, height, target);
    else if (mode == 0) frame();
    else if (mode == -1) release();
}
