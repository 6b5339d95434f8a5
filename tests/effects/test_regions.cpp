#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "effects/apfelmann.hpp"
#include "effects/fire.hpp"
#include "effects/interferenz.hpp"
#include "effects/laser.hpp"
#include "effects/plasma.hpp"
#include "effects/starfield_3d.hpp"
#include "effects/testmuster.hpp"
#include "support/failing_alloc.hpp"
#include "support/sentinel.hpp"

// Every effect draws only inside the rectangle it paints at its region's
// top-left corner, through set-up, a run of frames, modes it does not know
// and release, and writes exactly so many pixels of it.
namespace {

struct effect {
    const char* name;
    void (*run)(sentinel_buffer& b, const region& r);  // set-up and a run of frames
    void (*finish)();                                  // other modes, release, and a frame after it
    // The table the effect does without when it cannot have it; every row
    // of such an effect runs with the table and without it.
    alloc_site optional_table = alloc_site::none;
};

const effect test_pattern{"testmuster",
                          [](sentinel_buffer& b, const region& r) {
                              testmuster(1, r.w, r.h, b.at(r.x, r.y), 1.0f);
                              for (float q : {0.05f, 0.47f, 3.3f, 20.0f}) testmuster(0, 0, 0, nullptr, q);
                              testmuster(7, 0, 0, nullptr, 2.0f);  // an unknown mode draws too
                          },
                          [] { testmuster(-1, 0, 0, nullptr, 0.0f); }, alloc_site::testmuster_red};

const effect interferenz{"interferenz",
                         [](sentinel_buffer& b, const region& r) {
                             inter_step(1, r.w, r.h, b.at(r.x, r.y), 1.0f);
                             for (int f = 0; f < 300; ++f) inter_step(0, 0, 0, nullptr, (f / 40) % 2 ? -1.0f : 1.0f);
                         },
                         [] {
                             inter_step(7, 0, 0, nullptr, 1.0f);  // unknown modes do nothing
                             inter_step(-1, 0, 0, nullptr, 0.0f);
                         },
                         alloc_site::inter_distances};

const effect laser{"laser",
                   [](sentinel_buffer& b, const region& r) {
                       laser_step(1, r.w, r.h, b.at(r.x, r.y));
                       for (int f = 0; f < 300; ++f) laser_step(0, 0, 0, nullptr);
                   },
                   [] {
                       laser_step(5, 0, 0, nullptr);  // unknown modes do nothing
                       laser_step(-1, 0, 0, nullptr);
                   }};

// The field only ever shrinks, so plasma's rows come largest first.
const effect plasma{"plasma",
                    [](sentinel_buffer& b, const region& r) {
                        plasma_step(1, r.w, r.h, b.at(r.x, r.y), 240);
                        for (int k = 0; k < 300; ++k) plasma_step(0, 0, 0, nullptr, 4 * k);
                    },
                    [] {
                        plasma_step(-1, 0, 0, nullptr, 0);
                        plasma_step(0, 0, 0, nullptr, 0);  // after release: nothing
                    }};

const effect apfelmann{"apfelmann",
                       [](sentinel_buffer& b, const region& r) {
                           apfel_step(1, r.w, r.h, b.at(r.x, r.y), 1.0f);
                           for (int e = -42; e <= 60; ++e)
                               apfel_step(0, 0, 0, nullptr, static_cast<float>(std::pow(0.81, e)));
                       },
                       [] { apfel_step(-1, 0, 0, nullptr, 0.0f); }};

const effect fire{"fire",
                  [](sentinel_buffer& b, const region& r) {
                      fire_step(1, r.w, r.h, b.at(r.x, r.y));
                      for (int n = 0; n < 300; ++n) fire_step(0, 0, 0, nullptr);
                  },
                  [] { fire_step(-1, 0, 0, nullptr); }};

const effect starfield{"starfield",
                       [](sentinel_buffer& b, const region& r) {
                           star_step(1, r.w, r.h, b.at(r.x, r.y));
                           for (int f = 0; f < 300; ++f) star_step(0, 0, 0, nullptr);
                       },
                       [] {
                           star_step(2, 0, 0, nullptr);  // unknown modes do nothing
                           star_step(-1, 0, 0, nullptr);
                       }};

struct row {
    const effect* fx;
    region r;
    region painted;  // at the region's corner; empty when nothing is drawn
    int written;     // pixels of it that change
};

void PrintTo(const row& c, std::ostream* os) {
    *os << c.fx->name << " " << c.r.w << "x" << c.r.h << " at " << c.r.x << ", " << c.r.y;
}

const row rows[] = {
    // A quadrant of (w / 2) x (min(w, h) / 2) and its three mirror images;
    // an odd side leaves the middle column or row, rows from the width down
    // stay untouched.
    {&test_pattern, {0, 0, 512, 256}, {0, 0, 512, 256}, 131072},
    {&test_pattern, {128, 128, 128, 128}, {128, 128, 128, 128}, 16384},
    {&test_pattern, {3, 9, 7, 5}, {3, 9, 7, 5}, 24},
    {&test_pattern, {10, 20, 100, 140}, {10, 20, 100, 100}, 10000},
    {&test_pattern, {200, 7, 33, 17}, {200, 7, 33, 17}, 512},
    {&test_pattern, {400, 200, 1, 1}, {400, 200, 1, 1}, 0},
    {&test_pattern, {500, 250, 3, 2}, {500, 250, 3, 2}, 4},

    // Cells of 2 x 2 over (size - 1) / 2 each way; below three cells either
    // way nothing at all.
    {&interferenz, {160, 32, 192, 192}, {160, 32, 190, 190}, 36100},
    {&interferenz, {256, 128, 128, 128}, {256, 128, 126, 126}, 15876},
    {&interferenz, {300, 100, 1, 1}, {300, 100, 0, 0}, 0},
    {&interferenz, {300, 100, 2, 2}, {300, 100, 0, 0}, 0},
    {&interferenz, {10, 10, 3, 3}, {10, 10, 0, 0}, 0},
    {&interferenz, {10, 10, 6, 5}, {10, 10, 0, 0}, 0},
    {&interferenz, {20, 30, 7, 7}, {20, 30, 6, 6}, 36},
    {&interferenz, {40, 50, 8, 9}, {40, 50, 6, 8}, 48},
    {&interferenz, {100, 100, 33, 20}, {100, 100, 32, 18}, 576},
    {&interferenz, {500, 250, 12, 6}, {500, 250, 0, 0}, 0},

    // The background fills the region; the trail stays inside it, even
    // where an even side below 22 would let a point land beyond.
    {&laser, {85, 0, 341, 256}, {85, 0, 341, 256}, 87296},
    {&laser, {256, 0, 128, 128}, {256, 0, 128, 128}, 16384},
    {&laser, {100, 100, 0, 0}, {100, 100, 0, 0}, 0},
    {&laser, {300, 100, 1, 1}, {300, 100, 1, 1}, 1},
    {&laser, {300, 100, 2, 2}, {300, 100, 2, 2}, 4},
    {&laser, {10, 10, 3, 3}, {10, 10, 3, 3}, 9},
    {&laser, {10, 10, 4, 4}, {10, 10, 4, 4}, 16},
    {&laser, {20, 30, 5, 6}, {20, 30, 5, 6}, 30},
    {&laser, {40, 50, 10, 10}, {40, 50, 10, 10}, 100},
    {&laser, {60, 70, 20, 21}, {60, 70, 20, 21}, 420},
    {&laser, {80, 90, 21, 21}, {80, 90, 21, 21}, 441},
    {&laser, {100, 10, 22, 22}, {100, 10, 22, 22}, 484},
    {&laser, {200, 200, 7, 30}, {200, 200, 7, 30}, 210},
    {&laser, {500, 250, 12, 6}, {500, 250, 12, 6}, 72},

    // The square of the largest power of two within the smaller side.
    {&plasma, {128, 0, 512, 256}, {128, 0, 256, 256}, 65536},
    {&plasma, {0, 0, 256, 256}, {0, 0, 256, 256}, 65536},
    {&plasma, {384, 0, 128, 128}, {384, 0, 128, 128}, 16384},
    {&plasma, {0, 128, 128, 128}, {0, 128, 128, 128}, 16384},
    {&plasma, {300, 50, 100, 77}, {300, 50, 64, 64}, 4096},
    {&plasma, {509, 250, 3, 6}, {509, 250, 2, 2}, 4},
    {&plasma, {0, 255, 9, 1}, {0, 255, 1, 1}, 1},
    {&plasma, {511, 0, 1, 1}, {511, 0, 1, 1}, 1},

    // Cells of 2 x 2: an odd side leaves its last column or row; below one
    // cell either way nothing.
    {&apfelmann, {144, 16, 224, 224}, {144, 16, 224, 224}, 50176},
    {&apfelmann, {384, 128, 128, 128}, {384, 128, 128, 128}, 16384},
    {&apfelmann, {0, 0, 512, 256}, {0, 0, 512, 256}, 131072},
    {&apfelmann, {10, 10, 7, 9}, {10, 10, 6, 8}, 48},
    {&apfelmann, {100, 50, 2, 2}, {100, 50, 2, 2}, 4},
    {&apfelmann, {509, 253, 3, 3}, {509, 253, 2, 2}, 4},
    {&apfelmann, {200, 100, 4, 6}, {200, 100, 4, 6}, 24},
    {&apfelmann, {300, 0, 5, 2}, {300, 0, 4, 2}, 8},
    {&apfelmann, {0, 250, 1, 6}, {0, 250, 0, 0}, 0},
    {&apfelmann, {40, 40, 6, 1}, {40, 40, 0, 0}, 0},
    {&apfelmann, {60, 60, 0, 0}, {60, 60, 0, 0}, 0},
    {&apfelmann, {70, 70, -4, 8}, {70, 70, 0, 0}, 0},
    {&apfelmann, {80, 80, 8, -4}, {80, 80, 0, 0}, 0},

    // The whole region; one under 2 x 2 has no seed row and is left alone.
    {&fire, {186, 48, 140, 160}, {186, 48, 140, 160}, 22400},
    {&fire, {0, 128, 128, 128}, {0, 128, 128, 128}, 16384},
    {&fire, {0, 0, 512, 256}, {0, 0, 512, 256}, 131072},
    {&fire, {100, 100, 2, 2}, {100, 100, 2, 2}, 4},
    {&fire, {509, 253, 3, 3}, {509, 253, 3, 3}, 9},
    {&fire, {0, 0, 2, 9}, {0, 0, 2, 9}, 18},
    {&fire, {400, 250, 9, 2}, {400, 250, 9, 2}, 18},
    {&fire, {30, 30, 25, 17}, {30, 30, 25, 17}, 425},
    {&fire, {7, 7, 1, 1}, {7, 7, 0, 0}, 0},
    {&fire, {8, 8, 1, 6}, {8, 8, 0, 0}, 0},
    {&fire, {9, 9, 6, 1}, {9, 9, 0, 0}, 0},
    {&fire, {10, 10, 0, 0}, {10, 10, 0, 0}, 0},
    {&fire, {11, 11, -3, -3}, {11, 11, 0, 0}, 0},

    // Set-up clears the whole region; stars stay inside it.
    {&starfield, {0, 0, 512, 256}, {0, 0, 512, 256}, 131072},
    {&starfield, {0, 0, 256, 128}, {0, 0, 256, 128}, 32768},
    {&starfield, {300, 100, 1, 1}, {300, 100, 1, 1}, 1},
    {&starfield, {300, 100, 2, 2}, {300, 100, 2, 2}, 4},
    {&starfield, {10, 10, 3, 3}, {10, 10, 3, 3}, 9},
    {&starfield, {10, 10, 4, 4}, {10, 10, 4, 4}, 16},
    {&starfield, {20, 30, 5, 6}, {20, 30, 5, 6}, 30},
    {&starfield, {40, 50, 9, 8}, {40, 50, 9, 8}, 72},
    {&starfield, {100, 100, 31, 17}, {100, 100, 31, 17}, 527},
    {&starfield, {200, 50, 64, 64}, {200, 50, 64, 64}, 4096},
    {&starfield, {500, 250, 12, 6}, {500, 250, 12, 6}, 72},
    {&starfield, {128, 128, 128, 128}, {128, 128, 128, 128}, 16384},
};

class regions : public ::testing::TestWithParam<row> {};

TEST_P(regions, drawn_only_in_its_rectangle) {
    const row& c = GetParam();
    const region& p = c.painted;
    std::vector<alloc_site> refusals{alloc_site::none};
    if (c.fx->optional_table != alloc_site::none) refusals.push_back(c.fx->optional_table);
    for (const alloc_site refused : refusals) {
        SCOPED_TRACE(refused == alloc_site::none ? "with its tables" : "without its optional table");
        sentinel_buffer b;
        set_failing_alloc(refused);
        c.fx->run(b, c.r);
        EXPECT_EQ(b.changed_outside(p.x, p.y, p.w, p.h), 0) << "after the frames";
        c.fx->finish();
        set_failing_alloc(alloc_site::none);
        EXPECT_EQ(b.changed_outside(p.x, p.y, p.w, p.h), 0) << "after release";
        EXPECT_EQ(b.written_inside(p.x, p.y, p.w, p.h), c.written);
    }
}

std::string row_name(const ::testing::TestParamInfo<row>& info) {
    const row& c = info.param;
    std::string name = std::string(c.fx->name) + "_" + std::to_string(c.r.w) + "x" + std::to_string(c.r.h) + "_at_" +
                       std::to_string(c.r.x) + "_" + std::to_string(c.r.y);
    for (char& ch : name)
        if (ch == '-') ch = 'm';
    return name;
}

INSTANTIATE_TEST_SUITE_P(effects, regions, ::testing::ValuesIn(rows), row_name);

}  // namespace
