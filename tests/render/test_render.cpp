#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "headless/frames.hpp"
#include "render/font.hpp"
#include "render/icon.hpp"
#include "render/png.hpp"
#include "support/given.hpp"
#include "support/proc.hpp"
#include "support/scratch.hpp"
#include "support/text.hpp"
#include "support/tune.hpp"

namespace {
// A PNG read back as 0x00RRGGBB pixels; empty when it is not an 8-bit RGB PNG.
struct picture {
    // Both stay 0 when reading fails, so a caller that asserts the size stops before it touches
    // the empty px.
    int w = 0, h = 0;
    std::vector<pixel> px;
};

// Gives back the still empty picture on each failure path. The size and the pixels are filled in
// only after the whole file has been decoded.
picture read_png(const std::string& path) {
    picture pic;
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return pic;
    // At this point format still describes the file itself. The next line overwrites it with the
    // format wanted from libpng, which would convert a grey or alpha picture without complaint, so
    // the check has to be taken first.
    const bool rgb8 = img.format == PNG_FORMAT_RGB;
    img.format = PNG_FORMAT_RGB;
    // The size macro works from img.format, so it must come after the format is set to three bytes
    // a pixel.
    std::vector<png_byte> rgb(PNG_IMAGE_SIZE(img));
    // A row stride of 0 asks libpng for rows packed without gaps, which the plain index 3 * i
    // below relies on.
    if (!png_image_finish_read(&img, nullptr, rgb.data(), 0, nullptr) || !rgb8) return pic;
    pic.w = static_cast<int>(img.width);
    pic.h = static_cast<int>(img.height);
    pic.px.resize(rgb.size() / 3);
    for (std::size_t i = 0; i < pic.px.size(); ++i)
        pic.px[i] = static_cast<pixel>(rgb[3 * i]) << 16 | static_cast<pixel>(rgb[3 * i + 1]) << 8 | rgb[3 * i + 2];
    return pic;
}

// The 512 x 256 cell at (cx, cy) of a picture, as a frame buffer.
std::vector<pixel> cell(const picture& p, int cx, int cy) {
    // The source rows are p.w pixels apart and the target rows pitch apart, hence the two
    // different strides. Nothing is range-checked: the caller must have made sure that the whole
    // cell lies inside the picture.
    std::vector<pixel> f(pitch * screen_h);
    for (int y = 0; y < screen_h; ++y)
        for (int x = 0; x < screen_w; ++x) f[y * pitch + x] = p.px[(cy + y) * p.w + cx + x];
    return f;
}

// Reads a little-endian number of up to 4 bytes, starting from its highest byte: 22 56 at offset
// 24 gives 0x56, then 0x5622, which is 22050. The cast to unsigned char keeps a byte of 0x80 or
// more from being sign-extended over the others. The caller must see to it that at + bytes stays
// within the string.
std::uint32_t le(const std::string& s, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}

TEST(render_hash, fnv1a_and_frame_rows) {
    EXPECT_EQ(fnv1a64("", 0), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv1a64("a", 1), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(fnv1a64("foobar", 6), 0x85944171f73967e8ull);

    std::vector<pixel> f(pitch * screen_h);
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<pixel>(i * 2654435761u);
    std::vector<unsigned char> bytes;
    for (pixel v : f)
        for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<unsigned char>(v >> (8 * b)));
    const std::size_t row = 4 * pitch;
    EXPECT_EQ(frame_hash(9, f.data()), fnv1a64(bytes.data(), bytes.size()));
    for (int scene = 1; scene <= 8; ++scene)
        EXPECT_EQ(frame_hash(scene, f.data()), fnv1a64(bytes.data() + row, bytes.size() - row));
    // Row 0 counts only in the cube scene.
    const std::uint64_t h1 = frame_hash(1, f.data()), h9 = frame_hash(9, f.data());
    f[17] ^= 0x010000;
    EXPECT_EQ(frame_hash(1, f.data()), h1);
    EXPECT_NE(frame_hash(9, f.data()), h9);

    for (int s = 1; s <= given::scenes; ++s) EXPECT_EQ(scene_frames(s), given::shown_frames[s - 1]) << s;
}

// '@' in an argument stands for the scratch directory. A usage error ends
// with the pointer to --help; a place that cannot be written does not.
struct arg_case {
    // Arguments after the program name; the test puts the binary in front.
    std::vector<std::string> args;
    // Only a part of the expected error text, looked for anywhere in it after '@' has been
    // replaced here as well.
    const char* message;
    // True unless a case says otherwise, so only the cases about places that cannot be written
    // spell out false.
    bool usage = true;
};

// Limits are tried at the first value outside them: scene 1 ends at frame 49, so 1:50 fails, and
// icon sizes 15 and 257 stand on either side of 16 to 256. Long options may be shortened while
// they stay unique, so --fr is accepted as --frame but --b is not. A new option with a shared
// beginning can therefore change the ambiguity messages expected here.
const arg_case arg_cases[] = {
    {{}, "nothing to do"},
    {{"--bogus"}, "unrecognized option '--bogus'"},
    {{"-x"}, "invalid option -- 'x'"},
    {{"--b"}, "option '--b' is ambiguous; possibilities: '--bars' '--bench'"},
    {{"--ver"}, "option '--ver' is ambiguous; possibilities: '--verbose' '--version'"},
    {{"stray"}, "unexpected argument 'stray'"},
    {{"--list", "--", "--hashes"}, "unexpected argument '--hashes'"},
    {{"--frame"}, "option '--frame' requires an argument"},
    {{"--hashes=yes"}, "option '--hashes' doesn't allow an argument"},
    {{"--frame", "5"}, "--frame wants SCENE:FRAME"},
    {{"--frame", "5:-1"}, "--frame wants SCENE:FRAME"},
    {{"--frame", "0:0"}, "--frame: there is no scene 0"},
    {{"--frame", "10:0"}, "--frame: there is no scene 10"},
    {{"--frame", "1:50", "--out", "@"}, "--frame: scene 1 shows 50 frames (0 to 49); there is no frame 50"},
    {{"--fr=9:2518"}, "--frame: scene 9 shows 2518 frames (0 to 2517); there is no frame 2518"},
    {{"--wav", "@/t.wav", "--bars", "0"}, "--bars wants a number of bars from 1 to"},
    {{"--wav", "@/t.wav", "--bars", "3x"}, "--bars wants a number of bars from 1 to"},
    {{"--bars", "3"}, "--bars needs --wav"},
    {{"--out", "@"}, "no --frame is given"},
    {{"--icon", "48"}, "--icon makes icons of the --frame pictures, but no --frame is given"},
    {{"--frame", "1:0", "--icon", "15"}, "--icon wants a size from 16 to 256, not '15'"},
    {{"--frame", "1:0", "--icon", "257:0"}, "--icon wants a size from 16 to 256, not '257:0'"},
    {{"--frame", "1:0", "--icon", "48:257"}, "--icon's column wants a number from 0 to 256, not '257'"},
    {{"--frame", "1:0", "--icon", "48:"}, "--icon's column wants a number from 0 to 256, not ''"},
    {{"--wav", "-", "--sheet", "-"}, "only one output can go to standard output"},
    {{"--sheet", "-", "--list"}, "only one output can go to standard output"},
    {{"--frame", "1:0", "--out", "@/missing"}, "cannot write to '@/missing': No such file or directory", false},
    {{"--sheet", "@/missing/s.png"}, "cannot write '@/missing/s.png': No such file or directory", false},
    {{"--sheet", "@"}, "Is a directory", false},
    {{"--wav", "@/missing/t.wav", "--bars", "1"}, "cannot write '@/missing/t.wav'", false},
};

// Each case gets its own scratch directory, so the final check for an empty one cannot be upset by
// an earlier case.
TEST(render_args, errors_exit_2_with_a_message_and_write_nothing) {
    const std::string try_help = "Try 'lumova-render --help'.\n";
    for (const arg_case& c : arg_cases) {
        const scratch_dir d("lumova-render-test");
        std::vector<std::string> argv{render_binary()};
        for (const std::string& a : c.args) argv.push_back(with_dir(a, d.path()));
        SCOPED_TRACE(c.message);
        const run_result r = run_to_end(argv);
        EXPECT_EQ(r.exit_code, 2);
        // rfind with position 0 can match only at the very start, so this tests for a prefix
        // without searching the rest.
        EXPECT_EQ(r.err.rfind("lumova-render: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(with_dir(c.message, d.path())), std::string::npos) << r.err;
        // The size test comes first because the subtraction would wrap round for a shorter text.
        // Being strict, it also demands some message in front of the hint.
        const bool tried = r.err.size() > try_help.size() &&
                           r.err.compare(r.err.size() - try_help.size(), std::string::npos, try_help) == 0;
        EXPECT_EQ(tried, c.usage) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(d.entries().empty());
    }
}

// --help and --version end the parse where they stand, whatever follows.
TEST(render_args, help_and_version_on_stdout) {
    for (const char* h : {"--help", "-h", "--he"}) {
        const run_result r = run_to_end({render_binary(), "--hashes", h, "--bogus"});
        EXPECT_EQ(r.exit_code, 0) << h;
        EXPECT_EQ(r.err, "") << h;
        for (const char* opt : {"--frame=S:F", "--out=DIR", "--icon=N[:X]", "--sheet=FILE", "--wav=FILE", "--bars=N", "--video=FILE",
                                "--scale=N", "--clip=S:F:N", "--hashes", "--bench", "--list", "-v, --verbose",
                                "-h, --help", "-V, --version"})
            EXPECT_NE(r.out.find(opt), std::string::npos) << h << " " << opt;
    }
    for (const char* v : {"--version", "-V", "--vers"}) {
        const run_result r = run_to_end({render_binary(), v});
        EXPECT_EQ(r.exit_code, 0) << v;
        // Only the first line is compared; further lines of the version text are free to change.
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "lumova-render " LUMOVA_VERSION) << v;
    }
}

TEST(render_args, list_gives_each_scene_with_frames_and_seconds) {
    const run_result r = run_to_end({render_binary(), "--li"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 11u) << r.out;
    // The seconds follow from 20 frames per second: 50 / 20 = 2.50, 2518 / 20 = 125.90, and 3340 /
    // 20 = 167.00 for the sum.
    EXPECT_EQ(lines[1], "    1  some simple pattern        50     2.50");
    EXPECT_EQ(lines[4], "    4  Plasma, Virt.Pal.Ani.      64     3.20");
    EXPECT_EQ(lines[9], "    9  all, projected on 3d     2518   125.90");
    EXPECT_EQ(lines[10].substr(0, 5), "  all");
    EXPECT_NE(lines[10].find("3340   167.00"), std::string::npos) << lines[10];
}

// Each output alone is something to do, and plays the scenes as far as it
// needs them: the one list of outputs decides both.
TEST(render_args, each_output_alone_is_a_whole_run) {
    const std::string last = std::to_string(scene_frames(9) - 1);
    // What each writes: a file in the scratch directory, or a line of
    // standard output (the hashes' last, the last scene's times).
    const struct { std::vector<std::string> args; std::string file, line; } cases[] = {
        {{"--frame", "9:" + last, "--out", "@"}, "lumova-9-" + last + ".png", ""},
        {{"--sheet", "@/s.png"}, "s.png", ""},
        {{"--wav", "@/t.wav", "--bars", "1"}, "t.wav", ""},
        {{"--hashes"}, "", "9 " + last + " "},
        {{"--bench"}, "", "scene 9: " + std::to_string(scene_frames(9)) + " frames, "},
        {{"--list"}, "", "    9  all, projected on 3d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const scratch_dir d("lumova-render-test");
        std::vector<std::string> argv{render_binary()};
        for (const std::string& a : c.args) argv.push_back(with_dir(a, d.path()));
        const run_result r = run_to_end(argv);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(d.entries(), c.file.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.file});
        if (!c.file.empty()) {
            EXPECT_FALSE(slurp(d.file(c.file)).empty());
        }
        EXPECT_NE(("\n" + r.out).find("\n" + c.line), std::string::npos) << r.out.substr(0, 200);
        EXPECT_EQ(r.out.empty(), c.line.empty());
    }
}

// The tune alone: 16 bars unless told otherwise, the same bytes on
// standard output (through a pipe, which cannot seek) as in a file, and
// the generator's start message only when asked for.
TEST(render_args, wav_defaults_streams_and_stays_quiet) {
    const scratch_dir d("lumova-render-test");
    const run_result file = run_to_end({render_binary(), "--wav", d.file("t.wav")});
    ASSERT_EQ(file.exit_code, 0) << file.err;
    EXPECT_EQ(file.err, "");
    EXPECT_EQ(file.out, "");
    const std::string wav = slurp(d.file("t.wav"));
    EXPECT_EQ(wav.size(), 44u + 16u * given::bar_bytes);

    const run_result piped = run_to_end({"/bin/sh", "-c", "\"$0\" --wa - -v | cat", render_binary()});
    ASSERT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_EQ(piped.err, "Musik startet...\n");
    EXPECT_TRUE(piped.out == wav) << piped.out.size();

    // Not onto a terminal, though (script(1) gives it one).
    const run_result tty = run_to_end({"script", "-q", "-e", "-c", render_binary() + " --wav -", d.file("typescript")});
    EXPECT_EQ(tty.exit_code, 2);
    EXPECT_NE(tty.out.find("lumova-render: standard output is a terminal"), std::string::npos) << tty.out;

    const run_result bars = run_to_end({render_binary(), "--bars=2", "--wav=-"});
    ASSERT_EQ(bars.exit_code, 0) << bars.err;
    EXPECT_EQ(le(bars.out, 40, 4), 2u * given::bar_bytes);
    EXPECT_TRUE(bars.out.compare(44, std::string::npos, wav, 44, 2u * given::bar_bytes) == 0);
}

// One run of everything at once: the scenes are played a single time, so
// the pictures, the sheet and the hashes all come from the same frames. The
// checks share that run; one test runs them all.
struct render_run {
    // Initialised before the constructor body, which needs its path for the arguments.
    const scratch_dir dir{"lumova-render-test"};
    run_result res;
    std::vector<std::string> lines;

    render_run() {
        // Frame 2:10 is asked for twice and must still give one file, and the frames are not given
        // in scene order. The exit code is not judged here; the test that creates the object does
        // that before it calls a check.
        res = run_to_end({render_binary(), "-v", "--hashes", "--bench", "--frame", "2:10", "--frame", "9:1259", "--frame",
                   "2:10", "--frame=1:0", "--out", dir.path(), "--sheet", dir.path() + "/sheet.png", "--wav",
                   dir.path() + "/tune.wav", "--bars", "2"});
        lines = split_lines(res.out);
    }
    // The hash printed for frame f of scene s.
    std::string hash_of(int s, int f) const {
        // The trailing space makes the match exact: "1 5 " does not fit the line for frame 50 of
        // scene 1. Bench lines start with a word and cannot match.
        const std::string head = std::to_string(s) + " " + std::to_string(f) + " ";
        for (const std::string& l : lines)
            if (l.compare(0, head.size(), head) == 0) return l.substr(head.size());
        // An unknown frame gives an empty string, which never equals 16 hex digits, so the
        // comparing check fails instead of passing by chance.
        return "";
    }
    static std::string hex(std::uint64_t h) {
        // Sixteen digits and the terminating zero.
        char b[17];
        std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(h));
        return b;
    }

    // The checks return void because the ASSERT macros need that. A failed ASSERT leaves only the
    // method it stands in, so the checks after it still run.
    void writes_exactly_the_asked_files() const;
    void hashes_one_line_per_shown_frame_then_bench() const;
    void frame_pictures_hold_the_hashed_frames() const;
    void sheet_is_the_middle_frames_with_labels() const;
    void wav_holds_the_bars_the_player_sends() const;
};

void render_run::writes_exactly_the_asked_files() const {
    // Compared as a whole list, so a leftover temporary file fails it just as a missing picture
    // does.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"lumova-1-0000.png", "lumova-2-0010.png",
                                                         "lumova-9-1259.png", "sheet.png", "tune.wav"}));
}

// Each line is parsed and printed again in the exact format: lower-case hex
// of 16 digits, three decimals.
void render_run::hashes_one_line_per_shown_frame_then_bench() const {
    ASSERT_EQ(lines.size(), given::all_shown_frames + 10u);
    char again[128];
    std::size_t i = 0;
    for (int s = 1; s <= 9; ++s)
        for (int f = 0; f < given::shown_frames[s - 1]; ++f, ++i) {
            const std::string& l = lines[i];
            int ls = 0, lf = 0;
            unsigned long long h = 0;
            ASSERT_EQ(std::sscanf(l.c_str(), "%d %d %llx", &ls, &lf, &h), 3) << l;
            std::snprintf(again, sizeof again, "%d %d %016llx", s, f, h);
            ASSERT_EQ(l, again);
        }
    for (int s = 1; s <= 9; ++s, ++i) {
        const std::string& l = lines[i];
        int ls = 0, n = 0;
        double mean = 0, worst = 0;
        ASSERT_EQ(std::sscanf(l.c_str(), "scene %d: %d frames, mean %lf ms, worst %lf ms", &ls, &n, &mean, &worst), 4)
            << l;
        std::snprintf(again, sizeof again, "scene %d: %d frames, mean %.3f ms, worst %.3f ms", s,
                      given::shown_frames[s - 1], mean, worst);
        EXPECT_EQ(l, again);
        EXPECT_LE(mean, worst);
    }
    double total = 0;
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "total %lf s", &total), 1) << lines[i];
    std::snprintf(again, sizeof again, "total %.3f s", total);
    EXPECT_EQ(lines[i], again);
}

void render_run::frame_pictures_hold_the_hashed_frames() const {
    const struct { int s, f; const char* name; } shots[] = {
        {1, 0, "lumova-1-0000.png"}, {2, 10, "lumova-2-0010.png"}, {9, 1259, "lumova-9-1259.png"}};
    for (const auto& shot : shots) {
        SCOPED_TRACE(shot.name);
        const picture p = read_png(dir.path() + "/" + shot.name);
        // Both sizes are asserted before frame_hash gets a bare pointer, as it has no means of
        // seeing how many pixels lie behind it.
        ASSERT_EQ(p.w, 512);
        ASSERT_EQ(p.h, 256);
        EXPECT_EQ(hex(frame_hash(shot.s, p.px.data())), hash_of(shot.s, shot.f));
    }
}

void render_run::sheet_is_the_middle_frames_with_labels() const {
    const picture sheet = read_png(dir.path() + "/sheet.png");
    ASSERT_EQ(sheet.w, 3 * 512);
    ASSERT_GT(sheet.h, 3 * 256);
    const int cell_h = sheet.h / 3, label_h = cell_h - 256;
    for (int s = 1; s <= 9; ++s) {
        SCOPED_TRACE(s);
        const int cx = (s - 1) % 3 * 512, cy = (s - 1) / 3 * cell_h;
        const std::vector<pixel> f = cell(sheet, cx, cy);
        EXPECT_EQ(hex(frame_hash(s, f.data())), hash_of(s, given::shown_frames[s - 1] / 2));
        // The label strip under the frame carries text: more than one colour.
        std::map<pixel, int> colours;
        for (int y = cy + 256; y < cy + cell_h; ++y)
            for (int x = cx; x < cx + 512; ++x) ++colours[sheet.px[y * sheet.w + x]];
        EXPECT_GE(colours.size(), 2u) << label_h;
    }
}

void render_run::wav_holds_the_bars_the_player_sends() const {
    const std::string wav = slurp(dir.path() + "/tune.wav");
    ASSERT_GE(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(le(wav, 4, 4), wav.size() - 8);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le(wav, 16, 4), 16u);
    EXPECT_EQ(le(wav, 20, 2), 1u);       // PCM
    EXPECT_EQ(le(wav, 22, 2), 2u);       // channels
    EXPECT_EQ(le(wav, 24, 4), 22050u);   // frames per second
    EXPECT_EQ(le(wav, 28, 4), 88200u);   // bytes per second
    EXPECT_EQ(le(wav, 32, 2), 4u);       // bytes per frame
    EXPECT_EQ(le(wav, 34, 2), 16u);      // bits per sample
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(le(wav, 40, 4), wav.size() - 44);
    EXPECT_EQ(wav.size() - 44, 2u * given::bar_bytes);

    // The same bytes, in order, as the generator hands to the device here:
    // one call to build its tables, then one per bar.
    EXPECT_TRUE(wav.compare(44, std::string::npos, tune_bars(2)) == 0);
}

TEST(render_run_all, one_run_writes_every_asked_output) {
    const render_run r;
    // Stops the test when the run failed, as the checks below would only add failures with the
    // same cause.
    ASSERT_EQ(r.res.exit_code, 0) << r.res.err;
    // The tune's start, then the sound's start after the first scene.
    EXPECT_EQ(r.res.err, "Musik startet...\nOSS Sound wird nun im Fork-Modus aktiviert!\n");
    r.writes_exactly_the_asked_files();
    r.hashes_one_line_per_shown_frame_then_bench();
    r.frame_pictures_hold_the_hashed_frames();
    r.sheet_is_the_middle_frames_with_labels();
    r.wav_holds_the_bars_the_player_sends();

    // Without -v the run says nothing; the sheet on standard output is the file's.
    const run_result sheet = run_to_end({render_binary(), "--sheet", "-"});
    // A second run of the program, so the comparison below also shows that the sheet comes out the
    // same from one run to the next.
    ASSERT_EQ(sheet.exit_code, 0) << sheet.err;
    EXPECT_EQ(sheet.err, "");
    EXPECT_TRUE(sheet.out == slurp(r.dir.file("sheet.png"))) << sheet.out.size();
}

// Scaled down, every icon pixel weighs what it covers of the square: at 48
// pixels one covers 5 1/3 source columns, so a lit column 5 gives a third
// of itself to icon column 0 and two thirds to column 1.
TEST(render_icon, each_pixel_the_weighted_mean_of_what_it_covers) {
    // For the lit column, one source column weighs 1 / (5 1/3) = 3/16 of an icon pixel. A third of
    // that on 255 is 15.9, rounded to 0x10, and two thirds is 31.9, rounded to 0x20. The last case
    // lights columns 99 and 356, the direct neighbours of the square's columns 100 to 355, so
    // reading one column too far on either side shows up.
    const struct {
        const char* what;
        // left is the first frame column of the square and size the icon's edge in pixels. The
        // frame function below takes frame columns, the icon function icon columns counted from 0.
        int left, size;
        std::function<pixel(int x, int y)> frame;
        std::function<pixel(int x, int y)> icon;
    } cases[] = {
        {"full size is the square itself", 200, 256, [](int x, int y) { return static_cast<pixel>(x * 40503u ^ y * 97u); },
         [](int x, int y) { return static_cast<pixel>((x + 200) * 40503u ^ y * 97u); }},
        {"half size: 2 x 2 means, halves rounded up", 128, 128,
         [](int x, int y) {
             // Red is 10, 10, 10, 11 with mean 10.25, giving 10; green is 200 and three times 201
             // with mean 200.75, giving 201; blue is 0 to 3 with mean 1.5, giving 2. The left
             // column 128 is even, so these blocks line up with the ones being averaged.
             const int i = y % 2 * 2 + x % 2;  // 0 1 / 2 3 in each block
             return static_cast<pixel>((10 + (i == 3)) << 16 | (200 + (i > 0)) << 8 | i);
         },
         [](int, int) { return static_cast<pixel>(10 << 16 | 201 << 8 | 2); }},
        {"one uniform colour stays itself", 0, 48, [](int, int) { return pixel{0x7F3A01}; },
         [](int, int) { return pixel{0x7F3A01}; }},
        {"a lit column split by its shares", 64, 48, [](int x, int) { return pixel{x == 64 + 5 ? 0xFFFFFFu : 0u}; },
         [](int x, int) { return pixel{x == 0 ? 0x101010u : x == 1 ? 0x202020u : 0u}; }},
        {"nothing beside the square", 100, 64,
         [](int x, int) { return pixel{x == 99 || x == 356 ? 0xFFFFFFu : 0u}; }, [](int, int) { return pixel{0}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<pixel> frame(pitch * screen_h);
        for (int y = 0; y < screen_h; ++y)
            for (int x = 0; x < screen_w; ++x) frame[y * pitch + x] = c.frame(x, y) & 0xFFFFFF;
        // The fill has a non-zero top byte, while expected values are masked to 24 bits. A pixel
        // that square_icon leaves unwritten can therefore never pass as right.
        std::vector<pixel> icon(c.size * c.size, 0xDEADBEEF);
        square_icon(frame.data(), c.left, c.size, icon.data());
        // Counts all wrong pixels but reports only the first three, as wrong++ is reached only on
        // a mismatch. A wholly wrong icon would otherwise print up to 65536 failures.
        int wrong = 0;
        for (int y = 0; y < c.size; ++y)
            for (int x = 0; x < c.size; ++x)
                if (icon[y * c.size + x] != (c.icon(x, y) & 0xFFFFFF) && wrong++ < 3)
                    ADD_FAILURE() << "(" << x << ", " << y << "): " << std::hex << icon[y * c.size + x];
        EXPECT_EQ(wrong, 0);
    }
}

// The program writes an icon under the frame's name; at full size it is the
// frame's square, pixel for pixel.
TEST(render_icon, the_program_writes_the_frames_square) {
    // Two directories, because both runs write a file of the same name, lumova-9-0050.png.
    const scratch_dir whole("lumova-render-test"), square("lumova-render-test");
    const run_result a = run_to_end({render_binary(), "--frame", "9:50", "--out", whole.path()});
    const run_result b = run_to_end({render_binary(), "--frame=9:50", "--icon=256:78", "--out", square.path()});
    ASSERT_EQ(a.exit_code, 0) << a.err;
    ASSERT_EQ(b.exit_code, 0) << b.err;
    EXPECT_EQ(b.out + b.err, "");
    const picture f = read_png(whole.file("lumova-9-0050.png")), i = read_png(square.file("lumova-9-0050.png"));
    ASSERT_EQ(f.w, 512);
    ASSERT_EQ(i.w, 256);
    ASSERT_EQ(i.h, 256);
    // Icon row y must equal the 256 frame pixels from column 78 on, the column given in
    // --icon=256:78. The asserted widths above make the row strides 512 and 256 valid.
    for (int y = 0; y < 256; ++y)
        ASSERT_TRUE(std::equal(i.px.begin() + y * 256, i.px.begin() + (y + 1) * 256, f.px.begin() + y * 512 + 78))
            << "row " << y;
    // Here the column is left out, and only the size of the icon is checked.
    const run_result small = run_to_end({render_binary(), "--frame=1:0", "--icon=48", "--out", square.path()});
    ASSERT_EQ(small.exit_code, 0) << small.err;
    const picture s = read_png(square.file("lumova-1-0000.png"));
    EXPECT_EQ(s.w, 48);
    EXPECT_EQ(s.h, 48);
}

// A file that cannot be written whole leaves nothing behind, not even under
// a temporary name, and an older file of the same name stays as it was.
TEST(render_failure, write_failure_leaves_no_file) {
    // old_name is the file the arguments lead to, so the older file stands exactly where the new
    // one would go.
    const struct { const char* what; std::vector<std::string> args; const char* old_name; } cases[] = {
        {"frame", {"--frame", "1:0", "--out", "@"}, "lumova-1-0000.png"},
        {"sheet", {"--sheet", "@/sheet.png"}, "sheet.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const scratch_dir d("lumova-render-test");
        const std::string old = d.path() + "/" + c.old_name;
        { std::ofstream(old) << "old"; }
        // A file size limit of a few hundred bytes makes the write fail
        // part way; SIGXFSZ is ignored so that it fails with EFBIG.
        std::vector<std::string> argv{"/bin/sh", "-c", "ulimit -f 1; trap '' XFSZ; exec \"$0\" \"$@\"",
                                      render_binary()};
        // These follow the binary's path on the sh command line, so the script sees them as "$@".
        // An ignored signal stays ignored across exec, which carries the trap over into the
        // program.
        for (const std::string& a : c.args) argv.push_back(with_dir(a, d.path()));
        const run_result r = run_to_end(argv);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(r.err.find("cannot write '" + old + "'"), std::string::npos) << r.err;
        // The older file must be the only entry, which rules out a partly written temporary file
        // as well.
        EXPECT_EQ(d.entries(), std::vector<std::string>{c.old_name});
        EXPECT_EQ(slurp(old), "old");
    }
}
}  // namespace
