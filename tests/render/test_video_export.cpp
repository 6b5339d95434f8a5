#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "headless/frames.hpp"
#include "headless/headless.hpp"
#include "render/media.hpp"
#include "render/video.hpp"
#include "support/child.hpp"
#include "support/given.hpp"
#include "support/proc.hpp"
#include "support/scratch.hpp"
#include "support/text.hpp"
#include "support/tune.hpp"

namespace {
const char hashes_file[] = LUMOVA_SOURCE_DIR "/tests/data/frames.hashes";

std::vector<std::string> committed_hashes() { return split_lines(slurp(hashes_file)); }

// The lossless export against the committed frame hashes and the player's
// own bytes: every frame, every sample; a WAV file asked for in the same run
// takes the same tune from its start.
TEST(render_video, mkv_is_every_shown_frame_and_the_tune_exactly) {
    const std::vector<std::string> want = committed_hashes();
    ASSERT_EQ(want.size(), static_cast<std::size_t>(given::all_shown_frames));
    scratch_dir d;
    const std::string path = d.file("lumova.mkv");
    const run_result r = run_to_end({render_binary(), "--video", path, "--wav", d.file("t.wav"), "--bars", "2"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("frames"), std::string::npos) << r.err;  // no progress line off a terminal
    EXPECT_EQ(r.out, "");

    std::vector<std::string> got;
    int scene = 1, in_scene = 0;
    const media m = decode(path, [&](int i, double t, const std::vector<pixel>& px, int w, int h) {
        ASSERT_EQ(w, 512);
        ASSERT_EQ(h, 256);
        EXPECT_DOUBLE_EQ(t, i / 20.0);
        while (scene < 9 && in_scene == given::shown_frames[scene - 1]) ++scene, in_scene = 0;
        char line[64];
        std::snprintf(line, sizeof line, "%d %d %016llx", scene, in_scene,
                      static_cast<unsigned long long>(frame_hash(scene, px.data())));
        got.push_back(line);
        ++in_scene;
    });
    ASSERT_EQ(m.error, "");
    EXPECT_EQ(m.video.codec, "ffv1");
    EXPECT_EQ(m.sound.codec, "flac");
    EXPECT_EQ(got.size(), want.size());
    int differ = 0;
    std::string first;
    for (std::size_t i = 0; i < want.size() && i < got.size(); ++i)
        if (got[i] != want[i] && differ++ == 0) first = "want " + want[i] + ", got " + got[i];
    EXPECT_EQ(differ, 0) << first;

    EXPECT_DOUBLE_EQ(m.video.end, 167.0);
    EXPECT_DOUBLE_EQ(m.sound.first, 2.5);
    EXPECT_NEAR(m.sound.end, 167.0, 0.001);  // Matroska keeps milliseconds
    const std::size_t tune_bytes = video_tune_bytes(given::all_shown_frames, given::shown_frames[0]);
    const std::string tune = tune_bars(static_cast<int>(tune_bytes / given::bar_bytes + 1)).substr(0, tune_bytes);
    ASSERT_EQ(m.samples.size(), tune.size());
    EXPECT_TRUE(m.samples == tune);
    EXPECT_TRUE(slurp(d.file("t.wav")).substr(44) == tune.substr(0, 2 * given::bar_bytes));
}

// Runs argv with its standard error on a terminal; what the terminal got.
std::string on_terminal(const std::vector<std::string>& argv, const std::string& out_file, int& status) {
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        exec_argv(argv);
    }
    std::string seen;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR) continue;
        else break;  // EIO: the child has closed the terminal
    }
    waitpid(pid, &status, 0);
    close(master);
    return seen;
}

// The exact frames a decoded MP4 frame is held against: the middle of each scene.
std::vector<std::vector<pixel>> middle_frames() {
    struct grab {
        std::vector<std::vector<pixel>> frames = std::vector<std::vector<pixel>>(9);
    } g;
    headless_sink sink;
    sink.ctx = &g;
    sink.frame = [](void* ctx, int scene, int frame, const pixel* buf) {
        if (frame == given::shown_frames[scene - 1] / 2) static_cast<grab*>(ctx)->frames[scene - 1].assign(buf, buf + pitch * screen_h);
    };
    run_headless(sink);
    headless_use(headless_sink{});
    return g.frames;
}

TEST(render_video, mp4_at_scale_2_is_close_to_every_scene_with_progress_on_a_terminal) {
    scratch_dir d;
    const std::string path = d.file("lumova.mp4");
    int status = 0;
    const std::string tty = on_terminal({render_binary(), "--video", path, "--scale", "2"}, d.file("out"), status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tty;
    EXPECT_NE(tty.find(" of 3340 frames"), std::string::npos) << tty;
    EXPECT_NE(tty.find("3340 of 3340 frames"), std::string::npos) << tty;
    EXPECT_NE(tty.find("remaining"), std::string::npos) << tty;
    // Gone at the end: the last thing written erases the line.
    EXPECT_EQ(tty.substr(tty.size() >= 4 ? tty.size() - 4 : 0), "\r\x1b[K") << tty;

    const std::vector<std::vector<pixel>> exact = middle_frames();
    std::vector<int> scene_of, frame_in;
    for (int s = 1; s <= 9; ++s)
        for (int f = 0; f < given::shown_frames[s - 1]; ++f) scene_of.push_back(s), frame_in.push_back(f);
    int compared = 0;
    const media m = decode(path, [&](int i, double, const std::vector<pixel>& px, int w, int h) {
        const int s = scene_of[static_cast<std::size_t>(i)];
        if (frame_in[static_cast<std::size_t>(i)] != given::shown_frames[s - 1] / 2) return;
        ++compared;
        double err[3] = {};
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const pixel a = px[static_cast<std::size_t>(y) * w + x], b = exact[s - 1][(y / 2) * pitch + x / 2];
                for (int c = 0; c < 3; ++c) err[c] += std::abs(int(a >> (8 * c) & 255) - int(b >> (8 * c) & 255));
            }
        // Up to about 5 levels in red and blue where colour changes every
        // few pixels (the plasma): chroma has half the resolution.
        for (int c = 0; c < 3; ++c) EXPECT_LT(err[c] / (w * h), 6.0) << "scene " << s << ", channel " << c;
    });
    ASSERT_EQ(m.error, "");
    EXPECT_EQ(compared, 9);
    expect_mp4_at_scale_2(m, given::all_shown_frames);
}

// The peak memory of an export in a child of its own, in kilobytes; -1 when
// it did not end well.
long peak_kb(const std::vector<std::string>& argv) {
    const child_outcome c = in_child([&] {
        const pid_t pid = fork();
        if (pid == 0) exec_argv(argv);
        int status = 0;
        waitpid(pid, &status, 0);
        rusage ru{};
        getrusage(RUSAGE_CHILDREN, &ru);
        std::printf("%ld\n", WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ru.ru_maxrss : -1L);
        std::fflush(stdout);
        _exit(0);
    });
    return c.out.empty() ? -1 : std::stol(c.out);
}

// Every export stays under 1 GB at its largest scale, time enough for the
// encoders to fill their threads and lookahead; a .mkv goes to scale 6 only.
TEST(render_video, each_kind_stays_under_a_gigabyte_at_its_largest_scale) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's shadow memory and quarantine are not the tool's";
#endif
    scratch_dir d;
    for (const char* kind : {"mkv", "mp4"}) {
        SCOPED_TRACE(kind);
        const std::string scale = std::string(kind) == "mkv" ? "6" : "8";
        const long kb = peak_kb({render_binary(), "--video", d.file(std::string("v.") + kind), "--scale", scale,
                                 "--clip", "9:0:60"});
        EXPECT_GT(kb, 0);
        EXPECT_LT(kb, 1000000);
    }
}
}  // namespace
