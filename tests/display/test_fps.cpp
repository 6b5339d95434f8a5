#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "platform.hpp"
#include "support/child.hpp"
#include "support/given.hpp"
#include "support/proc.hpp"
#include "support/text.hpp"

namespace {

// The rate report of a scene, what it wrote to each stream.
struct report {
    std::string out, err;
};
report reported(const char* label) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    show_fps(label);
    report r;
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

class pacer : public ::testing::Test {
protected:
    std::vector<pixel> frame = std::vector<pixel>(pitch * screen_h, 0x123456);
    void SetUp() override { buffer = frame.data(); }
    // Runs before frame is destroyed, so the global is not left pointing at freed pixels.
    void TearDown() override { buffer = nullptr; }

    int green_run() const {
        int g = 0;
        while (g < screen_w && frame[g] == 0x00FF00) ++g;
        return g;
    }
};

TEST_F(pacer, bar_shows_time_left_and_last_pixels_stay_red) {
    init_fps();
    next_fps();  // a frame that took no time: nearly the whole slot is left
    const int g = green_run();
    EXPECT_GE(g, 480);
    EXPECT_LE(g, 510);
    for (int x = g; x < screen_w; ++x) ASSERT_EQ(frame[x], 0xFF0000u) << x;

    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    next_fps();  // about half the slot used
    EXPECT_GT(green_run(), 100);
    EXPECT_LT(green_run(), 330);
    EXPECT_EQ(frame[screen_w], 0x123456u);  // only row 0 is touched
    EXPECT_EQ(reported(given::labels[0]).err, "...");
}

TEST_F(pacer, frames_are_paced_to_twenty_a_second) {
    const auto start = std::chrono::steady_clock::now();
    init_fps();
    for (int k = 0; k < 10; ++k) next_fps();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(ms.count(), 490);
    EXPECT_LT(ms.count(), 800);
    const std::string out = reported(given::labels[1]).out;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // 10 frames over 11 slots, the report waiting out the last: at least
    // 550 ms, more where a busy machine wakes the pacer late.
    EXPECT_GE(took.count(), 0.545);
    const std::size_t at = out.find("]: ");
    ASSERT_NE(at, std::string::npos) << out;
    std::string_view rest = std::string_view(out).substr(at + 3);
    double rate = 0;
    ASSERT_TRUE(take_number(rest, rate) && take(rest, " of 20 fps\n")) << out;
    // The rate is the frames over the time the pacer took for them, which
    // ends a moment before the test's clock: 10 frames at that rate take no
    // longer than the test saw and at most 20 ms less; a frame counted too
    // many or too few makes it 50 ms.
    ASSERT_GT(rate, 0) << out;
    EXPECT_LE(10 / rate, took.count() + 0.001) << out;
    EXPECT_GE(10 / rate, took.count() - 0.02) << out;
}

TEST_F(pacer, slow_frame_gets_no_bar_and_no_wait) {
    init_fps();
    std::this_thread::sleep_for(std::chrono::milliseconds(70));
    const auto start = std::chrono::steady_clock::now();
    next_fps();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10));
    EXPECT_EQ(frame[0], 0x123456u);  // no bar for this frame
    reported(given::labels[2]);
}

TEST_F(pacer, scene_without_frames_reports_zero) {
    gettime();
    init_fps();
    const auto start = std::chrono::steady_clock::now();
    const report r = reported(given::labels[6]);
    const auto waited = std::chrono::steady_clock::now() - start;
    const std::string& out = r.out;
    EXPECT_EQ(r.err, "...");
    EXPECT_GE(waited, std::chrono::milliseconds(40));  // the first slot is waited out
    std::string_view rest = out;
    double tick = -1;
    EXPECT_TRUE(take(rest, std::string("Lumova->") + given::labels[6] + " [512x256]: 0 of 20 fps\n" +
                               "Zur Zeit haben wir OSS Tick Nummer ") &&
                take_number(rest, tick) && take(rest, " (Frequenz 100)\n") && rest.empty())
        << out;
    EXPECT_EQ(static_cast<long>(tick) % 100, 0) << out;
}

// A child's end (the player's, the sound route's pacat) in the middle of a
// slot: the frame still waits the slot out.
TEST_F(pacer, another_signal_does_not_cut_a_slot_short) {
    const child_outcome r = in_child([this] {
        struct sigaction sa{};
        sa.sa_handler = [](int) {};
        sigaction(SIGCHLD, &sa, nullptr);
        const auto start = std::chrono::steady_clock::now();
        init_fps();
        if (fork() == 0) {
            usleep(10000);
            _exit(0);
        }
        next_fps();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(49));
        EXPECT_GE(green_run(), 400);  // the bar still shows the slot nearly unused
        wait(nullptr);
    });
    EXPECT_EQ(exit_code(r.status), 0) << r.err;
}

// In a process started afresh, so that this is the clock's first call.
TEST(tick_clock, zero_at_first_call_then_whole_seconds) {
    const child_outcome r = in_child(
        [] {
            const int first = gettime();
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            const int t = gettime();
            EXPECT_EQ(first, 0);
            EXPECT_TRUE(t == 100 || t == 200) << t;
        },
        child_start::fresh);
    EXPECT_EQ(exit_code(r.status), 0) << r.err;
}

}  // namespace
