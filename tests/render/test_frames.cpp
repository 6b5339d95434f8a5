#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/cpu.hpp"
#include "headless/frames.hpp"
#include "headless/headless.hpp"
#include "support/child.hpp"
#include "support/given.hpp"
#include "support/proc.hpp"
#include "support/text.hpp"

namespace {
const char hashes_file[] = LUMOVA_SOURCE_DIR "/tests/data/frames.hashes";

// Names the first frames that differ and how many per scene, not just a count.
// Without the committed hashes nothing guards the frames: that fails too.
void expect_committed(const std::string& got_text) {
    const std::vector<std::string> want = split_lines(slurp(hashes_file));
    ASSERT_FALSE(want.empty()) << hashes_file
                               << " is missing or empty: tools/regen-hashes.sh writes it from frames that were checked";
    EXPECT_EQ(want.size(), static_cast<std::size_t>(given::all_shown_frames));
    const std::vector<std::string> got = split_lines(got_text);

    std::map<char, int> per_scene;
    std::string first;
    int shown = 0;
    for (std::size_t i = 0; i < want.size() || i < got.size(); ++i) {
        const std::string w = i < want.size() ? want[i] : "(none)";
        const std::string g = i < got.size() ? got[i] : "(none)";
        if (w == g) continue;
        ++per_scene[(i < want.size() ? w : g)[0]];
        if (shown++ < 5) first += "\n  want " + w + "\n  got  " + g;
    }
    std::string scenes;
    for (const auto& [s, n] : per_scene) scenes += std::string(" scene ") + s + ": " + std::to_string(n);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(per_scene.empty()) << "differing frames:" << scenes << first;
}

// Every shown frame of the headless sequence against the hashes committed
// after the pictures were checked; tools/regen-hashes.sh rewrites them after
// a change that is meant to alter frames.
TEST(frame_regression, every_frame_matches_its_committed_hash) {
    process p({render_binary(), "--hashes"});
    ASSERT_TRUE(p.wait(std::chrono::minutes(10)));
    ASSERT_TRUE(WIFEXITED(p.status()) && WEXITSTATUS(p.status()) == 0) << p.err();
    expect_committed(p.out());
}

// The shipped programs take the widest vector paths the processor has; the
// plain loops that define them must show the same frames.
TEST(frame_regression, the_plain_loops_show_the_same_frames) {
    const child_outcome c = in_child([] {
        pin_simd_level(simd::plain);
        headless_sink sink;
        // Marked, beside the sequence's own banner and reports.
        sink.frame = [](void*, int scene, int frame, const pixel* buf) {
            std::printf("hash %d %d %016llx\n", scene, frame, static_cast<unsigned long long>(frame_hash(scene, buf)));
        };
        const int status = run_headless(sink);
        std::fflush(stdout);
        std::_Exit(status);
    });
    ASSERT_EQ(exit_code(c.status), 0) << c.err;
    std::string hashes;
    for (const std::string& l : split_lines(c.out))
        if (l.rfind("hash ", 0) == 0) hashes += l.substr(5) + "\n";
    expect_committed(hashes);
}
}  // namespace
