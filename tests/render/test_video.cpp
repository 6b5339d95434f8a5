/*
 * Checks video output at two levels. The first tests drive the writer class directly with
 * pseudo-random frames and sound, decode the result and compare it with what went in. The rest run
 * the render tool as a child process and judge it by exit code, stderr, the files left in a
 * scratch directory and the decoded video. Timing rests on 20 frames a second and 4 bytes for each
 * sound sample, so positions in the tune follow from frame numbers. Scratch directories start
 * empty, which lets a test compare the whole listing to prove that nothing stray was left.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/random.hpp"
#include "headless/frames.hpp"
#include "render/media.hpp"
#include "render/video.hpp"
#include "support/given.hpp"
#include "support/proc.hpp"
#include "support/scratch.hpp"
#include "support/text.hpp"
#include "support/tune.hpp"

namespace {
// ------------------------------------------------------ the writer itself

// Frames of words no codec could guess, a tune that starts late and runs on.
struct fixture {
    std::vector<std::vector<pixel>> frames;
    std::vector<std::uint8_t> tune;
    // The seed is fixed, so a failing run can be repeated exactly. Frames and tune draw from one
    // sequence, so the tune's bytes also depend on how many frames came before them.
    fixture(int n, std::size_t tune_bytes) {
        std::uint32_t seed = 42;
        auto next = [&] { return seed = lcg_next(seed); };
        for (int i = 0; i < n; ++i) {
            std::vector<pixel> f(pitch * screen_h);
            // The shift binds before the mask: the word's upper 24 bits become the pixel and its
            // top byte stays zero, so a format that keeps 24 bits of colour can return it exactly.
            for (pixel& v : f) v = next() >> 8 & 0xFFFFFF;
            frames.push_back(f);
        }
        for (std::size_t i = 0; i < tune_bytes; ++i) tune.push_back(static_cast<std::uint8_t>(next() >> 24));
    }
};

// Returns an empty string on success, else the error from the first step that failed; after a
// failed frame, finish is not called. The writer gets a pointer into the fixture's tune, so the
// fixture has to outlive the call.
std::string write_video(const std::string& path, int scale, const fixture& fx, int start_frame) {
    video_writer v;
    std::string err;
    if (!v.open(path, scale, {fx.tune.data(), fx.tune.size(), start_frame}, err)) return err;
    for (const auto& f : fx.frames)
        if (!v.frame(f.data(), err)) return err;
    return v.finish(err) ? "" : err;
}

TEST(video_writer, mkv_holds_every_word_and_byte_at_any_scale) {
    const int n = 6, start = 2;
    // More tune than the video's end: the rest is cut off.
    const fixture fx(n, video_tune_bytes(n, start) + 4000);
    // Scale 1 maps pixels one to one; 3 shows that each source word becomes a 3 by 3 block.
    for (int scale : {1, 3}) {
        SCOPED_TRACE(scale);
        scratch_dir d;
        const std::string path = d.file("v.mkv");
        ASSERT_EQ(write_video(path, scale, fx, start), "");
        // Mismatches are counted and checked once after decoding, so a broken picture gives one
        // failure and not one for each pixel.
        int wrong = 0;
        const media m = decode(path, [&](int i, double t, const std::vector<pixel>& px, int w, int h) {
            ASSERT_EQ(w, 512 * scale);
            ASSERT_EQ(h, 256 * scale);
            EXPECT_DOUBLE_EQ(t, i / 20.0);
            // Integer division finds the source word: at scale 3 the output pixel x=4, y=5 must
            // equal the word in column 1 of row 1. Source rows are pitch words apart, output rows
            // w.
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    wrong += px[static_cast<std::size_t>(y) * w + x] != fx.frames[i][(y / scale) * pitch + x / scale];
        });
        ASSERT_EQ(m.error, "");
        EXPECT_EQ(m.video.codec, "ffv1");
        EXPECT_EQ(m.sound.codec, "flac");
        EXPECT_EQ(m.video.count, n);
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(av_q2d(m.video.rate), 20.0);
        EXPECT_EQ(m.sound.rate.num, given::sound_rate);
        // Two frames at 20 a second put the first sound at 0.1 s, and six frames end the video at
        // 0.3 s. The Matroska file holds no silence before the tune; its sound stream simply
        // starts later.
        EXPECT_DOUBLE_EQ(m.sound.first, 0.1);
        EXPECT_NEAR(m.sound.end, 0.3, 0.001);
        // The size has to be settled first: std::equal below takes its length from the decoded
        // samples alone and would read on through the tune. The cast there matters as well, since
        // a plain char may be negative for bytes above 127.
        ASSERT_EQ(m.samples.size(), video_tune_bytes(n, start));
        EXPECT_TRUE(std::equal(m.samples.begin(), m.samples.end(), fx.tune.begin(),
                               [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
    }
}

TEST(video_writer, mp4_is_h264_and_aac_with_the_index_first) {
    const int n = 30;
    // Starting at frame 10 leaves half a second before the tune, which the MP4 has to fill with
    // silence, so its sound begins at 0 where the Matroska file's would begin at 0.5.
    const fixture fx(n, video_tune_bytes(n, 10));
    scratch_dir d;
    const std::string path = d.file("v.mp4");
    ASSERT_EQ(write_video(path, 2, fx, 10), "");
    const media m = decode(path, nullptr);
    ASSERT_EQ(m.error, "");
    expect_mp4_at_scale_2(m, n);
    // Silence first, then the tune, to the video's end.
    EXPECT_NEAR(m.sound.first, 0.0, 0.001);
    // The boxes are in file order, so comparing iterators compares positions. Both must be found
    // first, because a missing mdat would give the end iterator and let the comparison pass.
    const std::vector<std::string> boxes = mp4_boxes(path);
    const auto moov = std::find(boxes.begin(), boxes.end(), "moov"), mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    ASSERT_NE(moov, boxes.end());
    ASSERT_NE(mdat, boxes.end());
    EXPECT_LT(moov, mdat);
}

TEST(render_video, bad_names_and_scales_exit_2_and_write_nothing) {
    // An @ stands for the case's scratch directory, in arguments and messages alike. Messages are
    // matched as substrings, so a case may give only the part that matters. The last two clips sit
    // at the edge: 18 frames are left counting 2500 itself, so 19 is one too many, and 2517 is the
    // last frame, which also tests the singular wording.
    const struct { std::vector<std::string> args; const char* message; } cases[] = {
        {{"--video", "@/v.avi"}, "cannot tell what kind of video '@/v.avi' should be"},
        {{"--video", "@/v"}, "name it .mkv (lossless) or .mp4"},
        {{"--video", "@/v.mkv/"}, "cannot tell what kind of video"},
        {{"--video", "@/missing/v.mkv"}, "cannot write '@/missing/v.mkv': No such file or directory"},
        {{"--video", "@/d.mp4"}, "cannot write '@/d.mp4': Is a directory"},
        {{"--video", "@/v.mp4", "--scale", "0"}, "--scale wants a number from 1 to 8, not '0'"},
        {{"--video", "@/v.mp4", "--scale", "9"}, "--scale wants a number from 1 to 8, not '9'"},
        {{"--video", "@/v.mp4", "--scale", "2x"}, "--scale wants a number from 1 to 8"},
        {{"--video", "@/v.mkv", "--scale", "7"}, "--scale wants a number from 1 to 6 for a .mkv video, not '7'"},
        {{"--scale", "2"}, "--scale needs --video FILE"},
        {{"--clip", "9:0:60"}, "--clip needs --video FILE"},
        {{"--video", "-", "--hashes"}, "only one output can go to standard output"},
        {{"--video", "@/v.mkv", "--clip", "9:0"}, "--clip wants SCENE:FRAME:COUNT, such as 9:100:60, not '9:0'"},
        {{"--video", "@/v.mkv", "--clip", "9:0:0"}, "--clip wants SCENE:FRAME:COUNT"},
        {{"--video", "@/v.mkv", "--clip", "10:0:5"}, "--clip: there is no scene 10; the scenes are 1 to 9"},
        {{"--video", "@/v.mkv", "--clip", "1:50:5"}, "--clip: scene 1 shows 50 frames (0 to 49); there is no frame 50"},
        {{"--video", "@/v.mkv", "--clip", "9:2500:19"},
         "--clip runs past the last frame: 18 frames follow 9:2500 (3340 in all)"},
        {{"--video", "@/v.mkv", "--clip", "9:2517:2"},
         "--clip runs past the last frame: 1 frame follows 9:2517 (3340 in all)"},
    };
    for (const auto& c : cases) {
        scratch_dir d;
        // A directory with a video's name serves the "Is a directory" case. It exists in the other
        // cases too, so the listing below must show it and nothing else, not even a temporary
        // file.
        mkdir(d.file("d.mp4").c_str(), 0755);
        std::vector<std::string> argv{render_binary()};
        for (const std::string& a : c.args) argv.push_back(with_dir(a, d.path()));
        SCOPED_TRACE(c.message);
        const run_result r = run_to_end(argv);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(r.err.find(with_dir(c.message, d.path())), std::string::npos) << r.err;
        EXPECT_EQ(d.entries(), std::vector<std::string>{"d.mp4"});
    }
}

// A clip is the frames it names, over a scene boundary too, with the tune
// where it sounds then: from the clip's third frame when the clip starts two
// frames before the player, from the right byte when it starts later. On
// standard output it is a Matroska stream that a pipe takes, and a file
// that already holds something before it keeps that.
TEST(render_video, clip_holds_its_frames_and_the_tune_as_it_sounds_there) {
    // One line for each shown frame, in playing order: the scene digit comes first and the hash
    // follows the last space. The size check keeps the indexing by overall frame number within
    // bounds.
    const std::vector<std::string> hashes = split_lines(slurp(LUMOVA_SOURCE_DIR "/tests/data/frames.hashes"));
    ASSERT_EQ(hashes.size(), static_cast<std::size_t>(given::all_shown_frames));
    const std::string tune = tune_bars(6);
    // Byte offset into the tune for overall frame 148, with the player starting at frame 50. A
    // frame lasts 2205/2 = 1102.5 samples, so 163170 - 55125 = 108045 samples, or 432180 bytes.
    // Multiplying before halving keeps the half samples; both frame numbers are even, so nothing
    // is rounded.
    const std::size_t later = 4 * (148 * 2205 / 2 - 50 * 2205 / 2);
    const std::string head = "HEADER\n";
    // How the video reaches c.mkv: "" by name, else a shell line ($0 the
    // tool, $1 the clip, $2 the file) through standard output.
    const struct { const char* clip; int from; double sound_first; std::size_t tune_at; const char* shell; } cases[] = {
        {"1:48:4", 48, 0.1, 0, ""},
        {"2:98:4", 148, 0.0, later, ""},
        {"2:98:4", 148, 0.0, later, "\"$0\" --video - --clip \"$1\" | cat > \"$2\""},
        {"2:98:4", 148, 0.0, later, "{ printf 'HEADER\\n'; \"$0\" --video - --clip \"$1\"; } > \"$2\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.clip) + " " + c.shell);
        scratch_dir d;
        const bool by_name = !*c.shell, after_head = std::string(c.shell).starts_with("{");
        // With sh -c, the first argument after the script becomes $0, which is why the tool's path
        // comes before the clip and the file.
        const run_result r = by_name ? run_to_end({render_binary(), "--video", d.file("c.mkv"), "--clip", c.clip})
                                     : run_to_end({"/bin/sh", "-c", c.shell, render_binary(), c.clip, d.file("c.mkv")});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        if (after_head) {
            // Finishing a Matroska file means seeking back to fill in its header. If those seeks
            // counted from the start of the file and not from where the stream began, they would
            // overwrite HEADER. The text is then cut off so the decoder sees a plain video; the
            // whole file is read before it is truncated.
            const std::string all = slurp(d.file("c.mkv"));
            EXPECT_EQ(all.substr(0, head.size()), head);
            std::ofstream(d.file("c.mkv"), std::ios::binary | std::ios::trunc) << all.substr(head.size());
        }
        std::vector<std::string> got, want;
        const media m = decode(d.file("c.mkv"), [&](int i, double, const std::vector<pixel>& px, int, int) {
            const std::string& line = hashes[static_cast<std::size_t>(c.from + i)];
            // Sixteen hex digits and the terminating zero.
            char h[17];
            std::snprintf(h, sizeof h, "%016llx", static_cast<unsigned long long>(frame_hash(line[0] - '0', px.data())));
            got.push_back(h);
            want.push_back(line.substr(line.rfind(' ') + 1));
        });
        ASSERT_EQ(m.error, "");
        EXPECT_EQ(m.video.count, 4);
        // Through the pipe the writer cannot go back to fill in the duration, so it is checked
        // only where the output is a real file: 4 frames / 20 = 0.2 s.
        if (by_name || after_head) {
            EXPECT_NEAR(m.duration, 0.2, 0.001);
        }
        EXPECT_EQ(got, want);
        EXPECT_NEAR(m.sound.first, c.sound_first, 0.001);
        // Four frames hold 4410 samples. A clip whose sound starts at 0.1 s lacks the first 2205,
        // leaving 8820 bytes; the others have the full 17640.
        const std::size_t bytes = 4 * (4 * 2205 / 2 - static_cast<std::size_t>(std::lround(c.sound_first * 22050)));
        ASSERT_EQ(m.samples.size(), bytes);
        EXPECT_TRUE(m.samples == tune.substr(c.tune_at, bytes));
    }
}

// A FIFO is written in place: the Matroska stream goes through, an MP4,
// which needs to seek, is refused with the reason.
TEST(render_video, a_fifo_takes_the_mkv_and_refuses_the_mp4) {
    for (const char* name : {"v.mkv", "v.mp4"}) {
        SCOPED_TRACE(name);
        scratch_dir d;
        const std::string fifo = d.file(name);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        std::string got;
        // Opening a FIFO blocks until the other end is opened too, so the reader needs its own
        // thread, started before the tool runs.
        std::thread reader([&] { got = slurp(fifo); });
        const run_result r = run_to_end({render_binary(), "--video", fifo, "--clip", "1:48:4"});
        // Joining comes before any look at got, which the thread writes. It returns once the tool
        // has opened and closed its end, and that holds for the refused MP4 as well, where got
        // stays empty.
        reader.join();
        if (std::string(name) == "v.mp4") {
            EXPECT_EQ(r.exit_code, 2);
            EXPECT_NE(r.err.find("cannot write '" + fifo + "': an MP4 file is written with seeks"), std::string::npos)
                << r.err;
            EXPECT_EQ(got, "");
            continue;
        }
        ASSERT_EQ(r.exit_code, 0) << r.err;
        { std::ofstream(d.file("got.mkv"), std::ios::binary) << got; }
        EXPECT_EQ(decode(d.file("got.mkv"), nullptr).video.count, 4);
    }
}

// FFmpeg's libraries come with the video module, loaded for --video alone;
// a program without its module says so and writes nothing.
TEST(render_video, ffmpeg_is_loaded_for_a_video_alone) {
    scratch_dir d;
    // LD_DEBUG=files makes the dynamic loader report on stderr the files it loads, so the returned
    // text doubles as a list of libraries, including those opened at run time.
    const auto loaded = [&](const std::vector<std::string>& args) {
        process p(args, {{"LD_DEBUG", "files"}});
        EXPECT_TRUE(p.wait(std::chrono::minutes(2)));
        EXPECT_EQ(exit_code(p.status()), 0) << p.err();
        return p.err();
    };
    // The frame and wav runs leave lumova-1-0000.png and t.wav behind, which the final listing of
    // this test expects.
    const std::vector<std::string> without[] = {
        {"--version"}, {"--list"}, {"--frame", "1:0", "--out", d.path()}, {"--wav", d.file("t.wav"), "--bars", "1"}};
    for (std::vector<std::string> args : without) {
        args.insert(args.begin(), render_binary());
        const std::string log = loaded(args);
        EXPECT_EQ(log.find("libavcodec"), std::string::npos) << args[1];
        EXPECT_EQ(log.find("lumova-video.so"), std::string::npos) << args[1];
    }
    // The counterpart to the loop above: it shows that both names do turn up in the log when the
    // module is loaded, so their absence there means something.
    const std::string log = loaded({render_binary(), "--video", d.file("v.mkv"), "--clip", "1:48:2"});
    EXPECT_NE(log.find("lumova-video.so"), std::string::npos);
    EXPECT_NE(log.find("libavcodec"), std::string::npos);

    // A copy of the tool in a directory without the module. The stream's own block closes it
    // before the run, since Linux refuses to execute a file still open for writing, and the new
    // file needs its execute bits set.
    const std::string alone = d.file("lumova-render");
    { std::ofstream(alone, std::ios::binary) << slurp(render_binary()); }
    ASSERT_EQ(chmod(alone.c_str(), 0755), 0);
    const run_result r = run_to_end({alone, "--video", d.file("w.mkv")});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err.rfind("lumova-render: --video is not available: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("lumova-video.so"), std::string::npos) << r.err;
    // The refused w.mkv is absent, and so is any temporary file for it.
    EXPECT_EQ(d.entries(), (std::vector<std::string>{"lumova-1-0000.png", "lumova-render", "t.wav", "v.mkv"}));
}

// The module stages its file through the program's own record, so a signal
// that ends the program takes the video's temporary file with it.
TEST(render_video, an_ending_signal_leaves_no_temporary_video) {
    // An ignored signal stays ignored across exec. If the test itself was started with SIGTERM
    // ignored, the child would inherit that, so the default is restored first.
    signal(SIGTERM, SIG_DFL);
    scratch_dir d;
    process p({render_binary(), "--video", d.file("v.mkv")});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits for the staged file to appear, which shows the writer is at work. An early exit of the
    // tool or the 20 second limit also ends the loop, and the check below then reports it.
    while (d.entries().empty() && p.running() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(d.entries().size(), 1u) << p.err();
    kill(p.pid(), SIGTERM);
    ASSERT_TRUE(p.wait(std::chrono::seconds(30)));
    // The tool must die of the signal itself after cleaning up, so that its parent sees SIGTERM
    // and not an ordinary exit code.
    EXPECT_EQ(killed_by(p.status()), SIGTERM) << p.err();
    EXPECT_EQ(d.entries(), std::vector<std::string>{});
}

// A disk that fills part way: no file, not even the temporary one, and an
// older video of the same name stays. The scenes stop where it failed.
TEST(render_video, write_failure_leaves_the_old_file) {
    scratch_dir d;
    const std::string old = d.file("v.mkv");
    { std::ofstream(old) << "old"; }
    // The file size limit stands in for a full disk. Passing it would normally kill the process
    // with SIGXFSZ; the shell ignores that signal, exec keeps it ignored, and the write fails with
    // "File too large" instead.
    const run_result r = run_to_end({"/bin/sh", "-c", "ulimit -f 64; trap '' XFSZ; exec \"$0\" \"$@\"", render_binary(),
                          "--video", old, "--bench"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("cannot write '" + old + "': File too large"), std::string::npos) << r.err;
    // The last scene reports no frames, so drawing stopped at the failure and did not run through
    // the whole show.
    EXPECT_NE(r.out.find("scene 9: 0 frames,"), std::string::npos) << r.out;
    EXPECT_EQ(d.entries(), std::vector<std::string>{"v.mkv"});
    EXPECT_EQ(slurp(old), "old");
}

// The fast-start pass reads the file back through its own descriptor, so an
// MP4 needs no /proc (as in a container without it): here a mount namespace
// with an empty /proc.
TEST(render_video, mp4_without_proc) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's own runtime reads its options and the threads from /proc";
#endif
    // Root may make a mount namespace directly; another user needs -r, which maps them to root
    // inside a new user namespace.
    const std::string unshare = geteuid() == 0 ? "unshare -m" : "unshare -rm";
    // Tries the same mount beforehand, so a machine that forbids it skips the test and a later
    // failure can be put down to the tool.
    if (!on_path("unshare") ||
        run_to_end({"/bin/sh", "-c", unshare + " sh -c 'mount -t tmpfs none /proc && ! test -e /proc/self'"}).exit_code != 0)
        GTEST_SKIP() << "cannot hide /proc in a mount namespace here";
    scratch_dir d;
    // The single quotes leave $0 and $@ to the inner shell, while the outer shell's own "$@" hands
    // over the tool and its arguments. The tool thus becomes the inner $0 and is run with exec
    // once /proc is covered.
    const run_result r = run_to_end({"/bin/sh", "-c", unshare + " sh -c 'mount -t tmpfs none /proc && exec \"$0\" \"$@\"' \"$@\"",
                                     "sh", render_binary(), "--video", d.file("v.mp4"), "--clip", "1:40:20"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const media m = decode(d.file("v.mp4"), nullptr);
    ASSERT_EQ(m.error, "");
    EXPECT_EQ(m.video.count, 20);
    const std::vector<std::string> boxes = mp4_boxes(d.file("v.mp4"));
    EXPECT_LT(std::find(boxes.begin(), boxes.end(), "moov"), std::find(boxes.begin(), boxes.end(), "mdat"));
}
}  // namespace
