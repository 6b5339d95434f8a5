#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "sound/musik.hpp"
#include "support/tune.hpp"

// The tune, modelled from its description: every bar the generator sends
// is compared word for word with the model's.
namespace {
using bar = std::vector<std::uint16_t>;

struct model {
    int m1[32] = {24, 12, 19, 15, 24, 0, 19, 0, 24, 12, 19, 15, 24, 0, 15, 19,
                  15, 19, 15, 19, 22, 0, 15, 19, 14, 17, 21, 14, 22, 17, 17, 22};
    int m2[32] = {12, 0, 24, 12, 12, 24, 12, 24, 12, 0, 24, 12, 12, 24, 12, 24,
                  15, 0, 27, 15, 15, 27, 15, 27, 14, 0, 26, 14, 15, 27, 17, 29};
    double noten[36];
    std::uint16_t ramp[420];
    std::uint16_t sine[420];
    std::uint32_t seed = 42;
    int takt = 0;

    model() {
        double f = 3.0 / 7.0;
        for (double& n : noten) {
            n = f;
            f *= 1.0594630943592953;
        }
        for (int k = 0; k < 420; ++k) {
            ramp[k] = static_cast<std::uint16_t>(std::lrint(23628.8 + 43.52 * k) >> 1);
            sine[k] = static_cast<std::uint16_t>(std::lrint(13056.0 * std::sin(k * 0.029919930034188507) + 32768.0) >> 1);
        }
    }

    // Wave-table positions of one sounding note.
    static std::vector<int> walk(double d) {
        std::vector<int> idx;
        double p = 0;
        for (int i = 0; i < 4134; ++i) {
            double c = std::nearbyint(p);
            if (c > 419) {
                p -= 420;
                c = 0;
            }
            idx.push_back(static_cast<int>(c));
            p += d;
        }
        return idx;
    }

    void shuffle(const int* rands) {
        for (int s = 0; s < 7; ++s) {
            const int a = rands[2 * s] & 31, c = rands[2 * s + 1] & 31;
            seed = seed * 1103515245u + 12345u;
            if (seed & 1) std::swap(m1[a], m1[c]);
            else std::swap(m1[c], m2[a]);
        }
    }

    bar next(const std::vector<int>& rands) {
        bar b(44096, 0x8000);
        const int r = takt & 3;
        for (int n = 0; n < 8; ++n) {
            const auto v1 = walk(noten[m1[8 * r + n]]);
            const auto v2 = walk(noten[m2[8 * r + n]]);
            for (int i = 0; i < 4134; ++i) b[5512 * n + i] = static_cast<std::uint16_t>(ramp[v1[i]] + sine[v2[i]]);
        }
        if (++takt % 3 == 0) shuffle(&rands[(takt / 3 - 1) * 14]);
        return b;
    }
};

bar words_of(const std::string& block) {
    bar b(block.size() / 2);
    std::memcpy(b.data(), block.data(), b.size() * 2);
    return b;
}

// The values rand() will hand out next, leaving its state where it was.
std::vector<int> upcoming_rands(int n) {
    std::srand(20211);
    std::vector<int> v;
    for (int i = 0; i < n; ++i) v.push_back(std::rand());
    std::srand(20211);
    return v;
}

class musik : public ::testing::Test {
protected:
    tune_capture tune;
};
}  // namespace

TEST(musik_model, tables_and_phase_walk_as_described) {
    const model m;
    EXPECT_EQ(m.ramp[0], 11814);
    EXPECT_EQ(m.ramp[419], 20932);
    EXPECT_EQ(m.sine[0], 16384);
    EXPECT_EQ(*std::min_element(m.sine, m.sine + 420), 9856);
    EXPECT_EQ(*std::max_element(m.sine, m.sine + 420), 22911);
    const auto w = model::walk(3.0 / 7.0);
    EXPECT_EQ(std::vector<int>(w.begin(), w.begin() + 8), (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3}));
    // The wrap plays entry 0 once the rounded phase passes 419.
    const auto hi = model::walk(m.noten[35]);
    const auto wrap = std::find(hi.begin() + 1, hi.end(), 0);
    ASSERT_NE(wrap, hi.end());
    EXPECT_GE(*(wrap - 1), 400);
}

TEST_F(musik, first_call_builds_then_each_call_sends_one_bar) {
    // The start message goes where the platform sends it.
    testing::internal::CaptureStderr();
    musikfueller();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(tune.notices, "Musik startet...\n");
    EXPECT_TRUE(tune.writes.empty());

    const auto rands = upcoming_rands(14 * 4);
    model m;
    std::vector<bar> sent;
    for (int k = 0; k < 13; ++k) {
        musikfueller();
        ASSERT_EQ(tune.writes.size(), static_cast<std::size_t>(k + 1));
        sent.push_back(words_of(tune.writes[k]));
        const bar want = m.next(rands);
        ASSERT_EQ(sent[k].size(), 44096u);
        ASSERT_TRUE(sent[k] == want) << "bar " << k << " (row " << (k & 3) << ") differs";
        for (int n = 0; n < 8; ++n)
            for (int i = 4134; i < 5512; ++i) ASSERT_EQ(sent[k][5512 * n + i], 0x8000) << "bar " << k << " note " << n;
    }
    // The first bar is row 0 of the unshuffled tables; its first word is
    // both waves' entry 0 added.
    EXPECT_EQ(sent[0][0], 11814 + 16384);
    // Bars 0 and 4 share row 0, and the shuffle after bar 2 changes it.
    EXPECT_NE(sent[0], sent[4]);
}

TEST(musik_shuffle, swaps_alternate_and_keep_the_note_set) {
    model m;
    std::multiset<int> all(std::begin(m.m1), std::end(m.m1));
    all.insert(std::begin(m.m2), std::end(m.m2));
    const std::set<int> allowed(all.begin(), all.end());
    std::uint32_t s = 42;
    for (int k = 0; k < 14; ++k) {
        s = s * 1103515245u + 12345u;
        EXPECT_EQ(s & 1u, k % 2 == 0 ? 1u : 0u) << "swap " << k;
    }
    for (int k = 0; k < 40; ++k) {
        int rands[14];
        for (int& r : rands) r = std::rand();
        m.shuffle(rands);
    }
    std::multiset<int> after(std::begin(m.m1), std::end(m.m1));
    after.insert(std::begin(m.m2), std::end(m.m2));
    EXPECT_EQ(after, all);
    for (int v : after) EXPECT_TRUE(allowed.count(v));
}

TEST_F(musik, a_nested_call_is_refused) {
    musikfueller();  // builds the tables if no earlier test did
    tune.writes.clear();
    headless_sink s = tune.sink();
    s.sound = [](void* ctx, const void* data, int len) {
        tune_capture::take(ctx, data, len);
        musikfueller();
    };
    headless_use(s);
    testing::internal::CaptureStderr();
    musikfueller();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Nested call to musikfueller() !?\n");
    EXPECT_EQ(tune.writes.size(), 1u);
    // The outer call clears the guard again.
    tune.install();
    musikfueller();
    EXPECT_EQ(tune.writes.size(), 2u);
}
