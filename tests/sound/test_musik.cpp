#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "headless/frames.hpp"
#include "sound/musik.hpp"
#include "support/given.hpp"
#include "support/tune.hpp"

// The tune against values read off the bars it has always played: each
// bar's hash, a few words at stated places, and what the first shuffle's
// stated draws do to row 0.
namespace {
std::uint16_t word(const std::string& bar, int i) {
    std::uint16_t w;
    std::memcpy(&w, bar.data() + 2 * i, 2);
    return w;
}

std::string note(const std::string& bar, int n) { return bar.substr(2 * n * given::note_words, 2 * given::note_words); }

class musik : public ::testing::Test {
protected:
    tune_capture tune;
};
}  // namespace

TEST(musik_zufall, gives_the_unseeded_sequence_the_tune_was_made_with) {
    musik_zufall z;
    for (int want : {1804289383, 846930886, 1681692777, 1714636915, 1957747793}) EXPECT_EQ(z.next(), want);
    for (int i = 5; i < 999999; ++i) z.next();
    EXPECT_EQ(z.next(), 429357853);
    // Each generator is its own: a fresh one starts again from the top.
    EXPECT_EQ(musik_zufall().next(), 1804289383);
}

TEST_F(musik, first_call_builds_then_each_call_sends_one_bar) {
    // The start message goes where the platform sends it.
    testing::internal::CaptureStderr();
    musikfueller();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(tune.notices, "Musik startet...\n");
    EXPECT_TRUE(tune.writes.empty());

    // Bars 0 to 12 span four shuffles (after bars 2, 5, 8 and 11).
    const std::uint64_t hashes[] = {
        0x2bf204ab1a7a2a36, 0x452938c073b439a6, 0xa4897ef906be4d71, 0x60a9cecabc1b998c, 0xece2ea9fb98fc761,
        0x0cedb0428624da93, 0xddecab6fca465497, 0x48cc2d9a2ccd5d17, 0x8b5aa7a844acfa18, 0x545a0ce38268eb5c,
        0x0b6d7ce1e103cada, 0x055a49e40eda5d0e, 0x9f8d053b05b4d619,
    };
    for (int k = 0; k < 13; ++k) {
        musikfueller();
        ASSERT_EQ(tune.writes.size(), static_cast<std::size_t>(k + 1));
        const std::string& bar = tune.writes[k];
        ASSERT_EQ(bar.size(), static_cast<std::size_t>(given::bar_bytes));
        EXPECT_EQ(fnv1a64(bar.data(), bar.size()), hashes[k]) << "bar " << k;
        for (int n = 0; n < 8; ++n) {
            // Both phases restart with every note: entry 0 of each wave.
            EXPECT_EQ(word(bar, given::note_words * n), 11814 + 16384) << "bar " << k << " note " << n;
            for (int i = given::sounding_words; i < given::note_words; ++i)
                ASSERT_EQ(word(bar, given::note_words * n + i), 0x8000) << "bar " << k << " note " << n << " word " << i;
        }
    }
    // Row 0's first note, notes 24 and 12: the ramp steps by 43.52 / 2 and
    // the sine by two periods over the table, each at its own rate.
    const std::string& first = tune.writes[0];
    const std::uint16_t start[] = {28198, 28437, 28653, 28892, 28935};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(word(first, i), start[i]) << "word " << i;
    EXPECT_EQ(word(first, given::sounding_words - 1), 31422);
    EXPECT_EQ(word(first, 7 * given::note_words + given::sounding_words - 1), 23668);

    // Bar 4 plays row 0 again after the first shuffle. Its draws begin
    // 1804289383 & 31 = 7 and 846930886 & 31 = 6 with an odd seed: melodie1's
    // last two notes of row 0 change places, and no other swap reaches row 0.
    const std::string& again = tune.writes[4];
    for (int n = 0; n < 6; ++n) EXPECT_EQ(note(again, n), note(first, n)) << "note " << n;
    for (int n = 6; n < 8; ++n) EXPECT_NE(note(again, n), note(first, n)) << "note " << n;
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
