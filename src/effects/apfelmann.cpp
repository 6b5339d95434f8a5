#include "effects/apfelmann.hpp"

#include <cmath>
#include <cstdint>
#include "base/cpu.hpp"
#if defined(LUMOVA_LANES_X86)
#include <immintrin.h>
#endif

namespace {
constexpr int iterations = 85;                 // the most a point is iterated
constexpr int count_inside = iterations - 1;  // the count of a point that never escapes

std::int32_t XMax = 0;  // cell columns; a cell is a 2 x 2 pixel block
std::int32_t YMax = 0;  // cell rows
pixel* ziel = nullptr;  // the region's top-left pixel
double ReMitte = 0.0;   // the point the zoom closes in on: its real part
double ImMitte = 0.0;   // and its imaginary part
pixel apfelpal[count_inside + 1];

void build_apfelpal() {
    for (int n = 0; n < count_inside; ++n) {
        const auto t = static_cast<std::uint32_t>(std::lrint(n * 255.0 / count_inside));
        apfelpal[n] = t << 16 | t << 8 | (255u - t);
    }
    apfelpal[count_inside] = 0x542A2A;
}

// The top-left pixel of cell (k, j).
pixel* cell_pixel(std::int32_t k, std::int32_t j) { return ziel + 2 * j * pitch + 2 * k; }

void paint(pixel* p, pixel c) {
    p[0] = c;
    p[1] = c;
    p[pitch] = c;
    p[pitch + 1] = c;
}

// Cells whose escape counts a phase of the frame needs, gathered so that the
// loops run side by side in vector lanes; flushed when full and at the end
// of each phase, before anything reads their colours back. A cell is queued
// as one word and its point formed at the flush.
constexpr int lanes_max = 8;  // queued points are padded to a multiple of this
constexpr int queue_max = 512;
std::uint32_t queue_cell[queue_max];  // the cells: row << 16 | column
int queued = 0;
double queue_re[queue_max + lanes_max];  // their points, filled by the flush
double queue_im[queue_max + lanes_max];
std::int32_t queue_count[queue_max + lanes_max];  // and their escape counts
// This frame's grid: cell (k, j) is the point x0 + k dx + i (y0 + j dy).
double grid_x0 = 0.0, grid_y0 = 0.0, grid_dx = 0.0, grid_dy = 0.0;

// Escape counts of points re[i] + i*im[i], i < n: the definition every
// vector path below must equal.
void escape_plain(const double* re, const double* im, int n, std::int32_t* out) {
    for (int i = 0; i < n; ++i) out[i] = punkt_finden(re[i], im[i]);
}

// L doubles and their comparison flags. Element-wise double arithmetic with
// nothing fused: every lane rounds exactly as punkt_finden does.
template <int L>
struct lane_types;
template <>
struct lane_types<2> {
    typedef double values __attribute__((vector_size(16)));
    typedef long long flags __attribute__((vector_size(16)));
};
template <>
struct lane_types<4> {
    typedef double values __attribute__((vector_size(32)));
    typedef long long flags __attribute__((vector_size(32)));
};
template <>
struct lane_types<8> {
    typedef double values __attribute__((vector_size(64)));
    typedef long long flags __attribute__((vector_size(64)));
};

// Whether any lane still runs, from the sign bits in one instruction. By
// reference: a wide vector by value would change the calling convention
// between functions built with and without AVX.
#if defined(LUMOVA_LANES_X86)
inline bool any_live(const lane_types<2>::flags& f) { return _mm_movemask_pd(reinterpret_cast<__m128d>(f)) != 0; }
[[gnu::target("avx2")]] inline bool any_live(const lane_types<4>::flags& f) {
    return _mm256_movemask_pd(reinterpret_cast<__m256d>(f)) != 0;
}
[[gnu::target("avx512f")]] inline bool any_live(const lane_types<8>::flags& f) {
    return _mm512_test_epi64_mask(reinterpret_cast<__m512i>(f), reinterpret_cast<__m512i>(f)) != 0;
}
#else
template <typename F>
inline bool any_live(const F& f) {
    bool any = false;
    for (unsigned l = 0; l < sizeof f / sizeof f[0]; ++l) any |= f[l] != 0;
    return any;
}
#endif

// L lanes of one group of points; they start together and the group ends
// when its last lane has escaped or all counted iterations are done, each
// lane having stopped counting at its own escape. Only the first
// count_inside steps can change a count: a point still inside after them
// has count_inside whatever the last step gives.
template <int L, int S>
struct lane_group {
    using values = typename lane_types<L>::values;
    using flags = typename lane_types<L>::flags;
    // d carries the last test's x^2 - y^2 into the next step: the same
    // difference of the same products that the scalar loop forms again.
    values x, y, d, cr, ci;
    flags live, passes;
    int first;  // queue index of lane 0; -1 once no points are left
    int steps;

    void start(const double* re, const double* im, int n, int& next) {
        x = y = d = cr = ci = values{};
        live = ~flags{};
        passes = flags{};
        steps = 0;
        first = next < n ? next : -1;
        if (first < 0) return;
        __builtin_memcpy(&cr, re + next, sizeof cr);
        __builtin_memcpy(&ci, im + next, sizeof ci);
        next += L;
    }

    void step() {
        const values xn = d + cr;
        const values yn = 2.0 * x * y + ci;
        const values x2 = xn * xn, y2 = yn * yn;
        live &= x2 + y2 < 4.0;
        passes -= live;
        d = x2 - y2;
        x = xn;
        y = yn;
    }

    // After S steps: a finished group hands out its counts and takes new
    // points.
    void retire(const double* re, const double* im, int n, int& next, std::int32_t* out) {
        if (first < 0) return;
        steps += S;
        if (steps < count_inside && any_live(live)) return;
        for (int l = 0; l < L; ++l) out[first + l] = static_cast<std::int32_t>(passes[l]);
        start(re, im, n, next);
    }
};

// escape_plain in L lanes, n a multiple of L. The escape loop is one long
// chain of dependent operations, so G groups run interleaved and each fills
// the others' waits. A group is asked whether it is done every S steps: every
// fourth on AVX2 and AVX-512, whose groups a check costs a larger share of
// and where that measured faster, every second at the baseline, where it
// did not. The groups are named, not an array: an array of
// them is kept in memory, and every step then waits on its own stores.
template <int L, int G, int S>
[[gnu::always_inline]] inline void escape_lanes(const double* __restrict re, const double* __restrict im, int n,
                                                std::int32_t* __restrict out) {
    static_assert(G >= 1 && G <= 3);
    static_assert(count_inside % S == 0, "the last steps counted end a round");
    int next = 0;
    lane_group<L, S> a, b, c;
    a.start(re, im, n, next);
    if constexpr (G > 1) b.start(re, im, n, next);
    if constexpr (G > 2) c.start(re, im, n, next);
    while (a.first >= 0 || (G > 1 && b.first >= 0) || (G > 2 && c.first >= 0)) {
        for (int k = 0; k < S; ++k) {
            a.step();
            if constexpr (G > 1) b.step();
            if constexpr (G > 2) c.step();
        }
        a.retire(re, im, n, next, out);
        if constexpr (G > 1) b.retire(re, im, n, next, out);
        if constexpr (G > 2) c.retire(re, im, n, next, out);
    }
}

void escape_baseline(const double* re, const double* im, int n, std::int32_t* out) {
    escape_lanes<2, 3, 2>(re, im, n, out);
}

// The build keeps to the baseline instruction set; where the processor has
// AVX2 or AVX-512 the same loop runs on their wider registers (never with
// fused multiply-add, which would round differently). Three groups fill the
// waits at every width and stay in the registers: AVX2's sixteen hold
// three groups of four lanes with the points' own coordinates read from
// memory, AVX-512's 32 three groups of eight; a fourth spills.
#if defined(LUMOVA_LANES_X86)
[[gnu::target("avx2"), gnu::flatten]] void escape_wide(const double* re, const double* im, int n, std::int32_t* out) {
    escape_lanes<4, 3, 4>(re, im, n, out);
}
[[gnu::target("avx512f"), gnu::flatten]] void escape_wider(const double* re, const double* im, int n,
                                                           std::int32_t* out) {
    escape_lanes<8, 3, 4>(re, im, n, out);
}
#endif

// Each path as the flush calls it, on the first n queued points: a direct
// call with the queue's own addresses, so that the compiler builds each loop
// for the queue as a direct call from the flush has it built. The
// baseline's two lanes are the compiler's generic vectors: SSE2 on x86-64,
// Advanced SIMD on arm64, the page's 128-bit lanes.
using escape_fn = void (*)(int n);
template <void (*Escape)(const double*, const double*, int, std::int32_t*)>
void escape_queue(int n) {
    Escape(queue_re, queue_im, n, queue_count);
}
constexpr vector_paths<escape_fn> escape_paths = {escape_queue<escape_plain>, escape_queue<escape_baseline>,
#if defined(LUMOVA_LANES_X86)
                                                  escape_queue<escape_wide>, escape_queue<escape_wider>
#endif
};
escape_fn escape_counts = escape_queue<escape_plain>;  // picked at set-up

void flush() {
    for (int i = 0; i < queued; ++i) {
        queue_re[i] = grid_x0 + static_cast<std::int32_t>(queue_cell[i] & 0xFFFF) * grid_dx;
        queue_im[i] = grid_y0 + static_cast<std::int32_t>(queue_cell[i] >> 16) * grid_dy;
    }
    // Spare lanes get a point that escapes at once.
    const int n = (queued + lanes_max - 1) / lanes_max * lanes_max;
    for (int i = queued; i < n; ++i) queue_re[i] = queue_im[i] = 4.0;
    escape_counts(n);
    for (int i = 0; i < queued; ++i)
        paint(cell_pixel(queue_cell[i] & 0xFFFF, queue_cell[i] >> 16), apfelpal[queue_count[i]]);
    queued = 0;
}

void compute(std::int32_t k, std::int32_t j) {
    const double re = grid_x0 + k * grid_dx, im = grid_y0 + j * grid_dy;
    // The first iterate is c itself, so its test is this one: a point that
    // fails it has count 0 and needs no lane.
    if (!(re * re + im * im < 4.0)) {
        paint(cell_pixel(k, j), apfelpal[0]);
        return;
    }
    // The index read once: the stores below may alias the global.
    const int i = queued;
    queue_cell[i] = static_cast<std::uint32_t>(j) << 16 | static_cast<std::uint32_t>(k);
    queued = i + 1;
    if (i + 1 == queue_max) flush();
}

// A cell between two painted ones: their colour where they agree, its own
// count where they do not. Without a branch on the colours, which change
// unpredictably along a boundary: the cell is painted and queued either way,
// and counted in the queue only where it needs its count (a point outside
// the first test takes count 0 in the lanes as well). A queued cell's colour
// is overwritten by the flush before anything reads it. The count runs in a
// local: a pixel store may alias the global one.
[[gnu::always_inline]] inline void fill_or_compute(std::int32_t k, std::int32_t j, pixel a, pixel b, int& n) {
    paint(cell_pixel(k, j), a);
    queue_cell[n] = static_cast<std::uint32_t>(j) << 16 | static_cast<std::uint32_t>(k);
    n += a != b;
    if (n == queue_max) {
        queued = n;
        flush();
        n = 0;
    }
}

void frame(float param) {
    // Cell 0 of every even row is drawn whatever the width, so a region
    // narrower than one cell gets nothing rather than a write beside it.
    if (YMax <= 0 || XMax <= 0 || !ziel) return;
    const double r = param;
    grid_x0 = ReMitte - r;
    grid_y0 = ImMitte - r;
    grid_dx = 2.0 * r / (XMax + 1);
    grid_dy = 2.0 * r / (YMax + 1);
    const std::int32_t K = XMax > 2 ? (XMax - 3) >> 1 : -1;  // even columns 2 .. 2K + 2 when XMax > 2

    // Even rows: every other cell iterated, the one between taken from its
    // neighbours when they agree.
    for (std::int32_t j = 0; j < YMax; j += 2) {
        compute(0, j);
        for (std::int32_t k = 2; k <= 2 * K + 2; k += 2) compute(k, j);
        const std::int32_t last = XMax > 2 ? 2 * K + 2 : 0;
        if (last == XMax - 2) compute(XMax - 1, j);
    }
    flush();
    // The cells between, now that their neighbours are painted.
    int n = 0;
    for (std::int32_t j = 0; j < YMax; j += 2)
        for (std::int32_t k = 2; k <= 2 * K + 2; k += 2)
            fill_or_compute(k - 1, j, cell_pixel(k, j)[0], cell_pixel(k - 2, j)[0], n);
    queued = n;
    flush();

    // Odd rows: taken from the cells above and below where those agree, read
    // back from the region rather than kept in a table.
    n = 0;
    for (std::int32_t j = 1; j < YMax; j += 2) {
        if (j < YMax - 1) {
            for (std::int32_t k = 0; k < XMax; ++k)
                fill_or_compute(k, j, cell_pixel(k, j - 1)[0], cell_pixel(k, j + 1)[0], n);
        } else {
            queued = n;
            for (std::int32_t k = 0; k < XMax; ++k) compute(k, j);
            n = queued;
        }
    }
    queued = n;
    flush();
}

void setup(int width, int height, pixel* target, float p) {
    escape_counts = escape_paths.pick();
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
    for (int n = 0; n < iterations; ++n) {
        const double xn = x * x - y * y + re;
        const double yn = 2.0 * x * y + im;
        if (!(xn * xn + yn * yn < 4.0)) return n;
        x = xn;
        y = yn;
    }
    return count_inside;
}

void apfel_step(int mode, int width, int height, pixel* target, float r) {
    if (mode == 1) setup(width, height, target, r);
    else if (mode == -1) return;
    else frame(r);
}
