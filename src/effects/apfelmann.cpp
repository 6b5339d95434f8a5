#include "effects/apfelmann.hpp"

#include <cmath>
#include <cstdint>

namespace {
std::int32_t XMax = 0;  // cell columns; a cell is a 2 x 2 pixel block
std::int32_t YMax = 0;  // cell rows
pixel* ziel = nullptr;
double ReMitte = 0.0;
double ImMitte = 0.0;
pixel apfelpal[85];

void build_apfelpal() {
    for (int n = 0; n < 84; ++n) {
        const auto t = static_cast<std::uint32_t>(std::lrint(n * 255.0 / 84.0));
        apfelpal[n] = t << 16 | t << 8 | (255u - t);
    }
    apfelpal[84] = 0x542A2A;
}

pixel* cell(std::int32_t k, std::int32_t j) { return ziel + 2 * j * pitch + 2 * k; }

void paint(std::int32_t k, std::int32_t j, pixel c) {
    pixel* p = cell(k, j);
    p[0] = c;
    p[1] = c;
    p[pitch] = c;
    p[pitch + 1] = c;
}

// Cells whose escape counts a phase of the frame needs, gathered so that the
// loops run side by side in vector lanes; flushed when full and at the end
// of each phase, before anything reads their colours back.
constexpr int lane_count = 4;
constexpr int queue_max = 256;
double queue_re[queue_max + lane_count];
double queue_im[queue_max + lane_count];
pixel* queue_cell[queue_max];
int queued = 0;

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define LUMOVA_LANES_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define LUMOVA_LANES_CLONES
#endif

// Element-wise double arithmetic with nothing fused: every lane rounds
// exactly as the scalar loop in punkt_finden does.
typedef double lanes __attribute__((vector_size(lane_count * sizeof(double))));
typedef long long lane_flags __attribute__((vector_size(lane_count * sizeof(double))));

// Lanes of one group of points; they start together and the group ends
// when its last lane has escaped or all 85 iterations are done, each lane
// having stopped counting at its own escape.
struct lane_group {
    // x2 and y2 carry the squares of the last test into the next step, the
    // same products the scalar loop forms again.
    lanes x, y, x2, y2, cr, ci;
    lane_flags live, passes;
    int first;  // queue index of lane 0; -1 once no points are left
    int steps;
};

inline void start(lane_group& g, const double* re, const double* im, int n, int& next) {
    g.x = g.y = g.x2 = g.y2 = g.cr = g.ci = lanes{};
    g.live = ~lane_flags{};
    g.passes = lane_flags{};
    g.steps = 0;
    g.first = next < n ? next : -1;
    if (g.first < 0) return;
    __builtin_memcpy(&g.cr, re + next, sizeof g.cr);
    __builtin_memcpy(&g.ci, im + next, sizeof g.ci);
    next += lane_count;
}

inline void step(lane_group& g) {
    const lanes xn = g.x2 - g.y2 + g.cr;
    const lanes yn = 2.0 * g.x * g.y + g.ci;
    g.x2 = xn * xn;
    g.y2 = yn * yn;
    g.live &= g.x2 + g.y2 < 4.0;
    g.passes -= g.live;
    g.x = xn;
    g.y = yn;
}

// After a step: a finished group hands out its counts and takes the next points.
inline void retire(lane_group& g, const double* re, const double* im, int n, int& next, std::int32_t* out) {
    if (g.first < 0) return;
    bool any = false;
    for (int l = 0; l < lane_count; ++l) any |= g.live[l] != 0;
    g.steps += 2;
    if (any && g.steps < 85) return;
    for (int l = 0; l < lane_count; ++l) out[g.first + l] = static_cast<std::int32_t>(g.passes[l] < 84 ? g.passes[l] : 84);
    start(g, re, im, n, next);
}

// Escape counts of points re[i] + i*im[i], i < n, n a multiple of the lane
// count. The escape loop is one long chain of dependent operations, so two
// groups run interleaved and each fills the other's waits.
LUMOVA_LANES_CLONES void escape_counts(const double* __restrict re, const double* __restrict im, int n,
                                       std::int32_t* __restrict out) {
    int next = 0;
    lane_group a, b;
    start(a, re, im, n, next);
    start(b, re, im, n, next);
    while (a.first >= 0 || b.first >= 0) {
        step(a);
        step(b);
        step(a);
        step(b);
        retire(a, re, im, n, next, out);
        retire(b, re, im, n, next, out);
    }
}

void flush() {
    static std::int32_t counts[queue_max + lane_count];
    // Spare lanes get a point that escapes at once.
    const int n = (queued + lane_count - 1) / lane_count * lane_count;
    for (int i = queued; i < n; ++i) queue_re[i] = queue_im[i] = 4.0;
    escape_counts(queue_re, queue_im, n, counts);
    for (int i = 0; i < queued; ++i) {
        pixel* p = queue_cell[i];
        const pixel c = apfelpal[counts[i]];
        p[0] = c;
        p[1] = c;
        p[pitch] = c;
        p[pitch + 1] = c;
    }
    queued = 0;
}

void compute(std::int32_t k, std::int32_t j, double x0, double y0, double dx, double dy) {
    const double re = x0 + k * dx, im = y0 + j * dy;
    // The first iterate is c itself, so its test is this one: a point that
    // fails it has count 0 and needs no lane.
    if (!(re * re + im * im < 4.0)) {
        paint(k, j, apfelpal[0]);
        return;
    }
    queue_re[queued] = re;
    queue_im[queued] = im;
    queue_cell[queued] = cell(k, j);
    if (++queued == queue_max) flush();
}

void frame(float param) {
    // Cell 0 of every even row is drawn whatever the width, so a region
    // narrower than one cell gets nothing rather than a write beside it.
    if (YMax <= 0 || XMax <= 0 || !ziel) return;
    const double r = param;
    const double x0 = ReMitte - r, y0 = ImMitte - r;
    const double dx = 2.0 * r / (XMax + 1), dy = 2.0 * r / (YMax + 1);
    const std::int32_t K = XMax > 2 ? (XMax - 3) >> 1 : -1;  // even columns 2 .. 2K + 2 when XMax > 2

    // Even rows: every other cell iterated, the one between taken from its
    // neighbours when they agree.
    for (std::int32_t j = 0; j < YMax; j += 2) {
        compute(0, j, x0, y0, dx, dy);
        for (std::int32_t k = 2; k <= 2 * K + 2; k += 2) compute(k, j, x0, y0, dx, dy);
        const std::int32_t last = XMax > 2 ? 2 * K + 2 : 0;
        if (last == XMax - 2) compute(XMax - 1, j, x0, y0, dx, dy);
    }
    flush();
    for (std::int32_t j = 0; j < YMax; j += 2)
        for (std::int32_t k = 2; k <= 2 * K + 2; k += 2) {
            const pixel left = cell(k - 2, j)[0], right = cell(k, j)[0];
            if (left == right) paint(k - 1, j, right);
            else compute(k - 1, j, x0, y0, dx, dy);
        }
    flush();

    // Odd rows: taken from the cells above and below where those agree, read
    // back from the region rather than kept in a table.
    for (std::int32_t j = 1; j < YMax; j += 2) {
        if (j < YMax - 1) {
            for (std::int32_t k = 0; k < XMax; ++k) {
                const pixel above = cell(k, j - 1)[0], below = cell(k, j + 1)[0];
                if (above == below) paint(k, j, above);
                else compute(k, j, x0, y0, dx, dy);
            }
        } else {
            for (std::int32_t k = 0; k < XMax; ++k) compute(k, j, x0, y0, dx, dy);
        }
    }
    flush();
}

void setup(int width, int height, pixel* target, float p) {
    XMax = width >> 1;
    YMax = height >> 1;
    ziel = target;
    const double q = p;
    if (q > 41.9) {
        ReMitte = -0.101096365;
        ImMitte = 0.95628651;
    } else if (q > 0.0) {
        ReMitte = 0.0;
        ImMitte = 1.0;
    } else if (q >= -41.9) {
        ReMitte = -1.48469562;
        ImMitte = 0.0;
    } else {
        ReMitte = -0.754571;
        ImMitte = 0.0;
    }
    build_apfelpal();
    frame(p);
}
}  // namespace

int punkt_finden(double re, double im) {
    double x = 0.0, y = 0.0;
    for (int n = 0; n < 85; ++n) {
        const double xn = x * x - y * y + re;
        const double yn = 2.0 * x * y + im;
        if (!(xn * xn + yn * yn < 4.0)) return n;
        x = xn;
        y = yn;
    }
    return 84;
}

void apfel_step(int mode, int width, int height, pixel* target, float r) {
    if (mode == 1) setup(width, height, target, r);
    else if (mode == -1) return;
    else frame(r);
}
