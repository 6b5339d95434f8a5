#include "sound/musik.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "base/random.hpp"
#include "platform.hpp"

namespace {
constexpr int bar_words = 44096;
constexpr int note_words = 5512;
constexpr int sounding = 4134;  // three quarters; the rest of each note is silence
constexpr int wave_len = 420;
constexpr std::uint16_t rest = 0x8000;

int nested = 0;
int takt = -1;
int melodie1[32] = {
    24, 12, 19, 15, 24, 0,  19, 0,   //
    24, 12, 19, 15, 24, 0,  15, 19,  //
    15, 19, 15, 19, 22, 0,  15, 19,  //
    14, 17, 21, 14, 22, 17, 17, 22,
};
int melodie2[32] = {
    12, 0, 24, 12, 12, 24, 12, 24,  //
    12, 0, 24, 12, 12, 24, 12, 24,  //
    15, 0, 27, 15, 15, 27, 15, 27,  //
    14, 0, 26, 14, 15, 27, 17, 29,
};
std::uint32_t seed = 42;
musik_zufall zufall;
double noten[36];
std::uint16_t instrument1[wave_len];
std::uint16_t instrument2[wave_len];
std::uint16_t musik[bar_words];
static_assert(sizeof musik == musik_bar_bytes);

void build_tables() {
    for (std::uint16_t& w : musik) w = rest;
    noten[0] = 3.0 / 7.0;
    for (int j = 1; j < 36; ++j) noten[j] = noten[j - 1] * 1.0594630943592953;
    double v = 23628.8;
    for (int k = 0; k < wave_len; ++k) {
        instrument1[k] = static_cast<std::uint16_t>(std::lrint(v) >> 1);
        v += 43.52;
    }
    constexpr double step = 0.029919930034188507;  // pi / 105: two periods in the table
    double a = 0.0;
    for (int k = 0; k < wave_len; ++k) {
        instrument2[k] = static_cast<std::uint16_t>(std::lrint(13056.0 * std::sin(a) + 32768.0) >> 1);
        a += step;
    }
}

// One voice over the bar: the phase restarts with every note, and a wrap
// plays entry 0 whatever the overshoot while the phase keeps it.
template <bool add>
void voice(const int* row, const std::uint16_t* wave) {
    for (int n = 0; n < 8; ++n) {
        const double d = noten[row[n]];
        std::uint16_t* out = musik + n * note_words;
        double p = 0.0;
        for (int i = 0; i < sounding; ++i) {
            long c = std::lrint(p);
            if (c > wave_len - 1) {
                p -= wave_len;
                c = 0;
            }
            if constexpr (add) out[i] = static_cast<std::uint16_t>(out[i] + wave[c]);
            else out[i] = wave[c];
            p += d;
        }
        if constexpr (!add)
            for (int i = sounding; i < note_words; ++i) out[i] = rest;
    }
}

void shuffle() {
    for (int s = 0; s < 7; ++s) {
        const int a = zufall.next() & 31;
        const int b = zufall.next() & 31;
        seed = lcg_next(seed);
        if (seed & 1u) std::swap(melodie1[a], melodie1[b]);
        else std::swap(melodie1[b], melodie2[a]);
    }
}
}  // namespace

musik_zufall::musik_zufall() {
    // Park and Miller's minimal standard fills the table from the seed;
    // Schrage's split keeps the product inside 32 bits.
    std::int32_t word = 1;
    r[0] = 1;
    for (int i = 1; i < 31; ++i) {
        const std::int32_t hi = word / 127773, lo = word % 127773;
        word = 16807 * lo - 2836 * hi;
        if (word < 0) word += 2147483647;
        r[i] = static_cast<std::uint32_t>(word);
    }
    // The first ten rounds of the table are thrown away, as at seeding.
    for (int i = 0; i < 310; ++i) next();
}

int musik_zufall::next() {
    r[front] += r[rear];
    const int out = static_cast<int>(r[front] >> 1);
    front = (front + 1) % 31;
    rear = (rear + 1) % 31;
    return out;
}

void musikfueller() {
    if (nested) {
        // A nested call idles a bar's worth of empty steps before it refuses,
        // as it always has; the empty statements keep the compiler from
        // deleting that wait.
        for (int i = 0; i < bar_words; ++i) asm volatile("");
        std::fputs("Nested call to musikfueller() !?\n", stderr);
        return;
    }
    nested = 1;
    if (takt < 0) {
        build_tables();
        takt = 0;
        oss_notice("Musik startet...\n");
        nested = 0;
        return;
    }
    const int r = takt & 3;
    voice<false>(melodie1 + 8 * r, instrument1);
    voice<true>(melodie2 + 8 * r, instrument2);
    oss_send(musik, static_cast<int>(sizeof musik));
    if (++takt % 3 == 0) shuffle();
    nested = 0;
}
