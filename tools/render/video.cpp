#include "render/video.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "render/output.hpp"

namespace {
enum class kind { none, mkv, mp4 };

kind kind_of(const std::string& path) {
    if (path == "-") return kind::mkv;  // the one that streams
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return kind::none;
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (ext == "mkv") return kind::mkv;
    if (ext == "mp4") return kind::mp4;
    return kind::none;
}

std::string av_text(int e) {
    char b[AV_ERROR_MAX_STRING_SIZE];
    av_strerror(e, b, sizeof b);
    return b;
}

constexpr int io_buffer = 1 << 16;

// The muxer writes to the staged file's descriptor itself, past stdio, so
// that the second pass of +faststart reads back everything written so far.
// Its offsets count from base: standard output may already hold bytes
// before the stream, and they stay.
struct fd_out {
    int fd = -1;
    off_t base = 0;
    int error = 0;  // the first failed write's errno
};

#if LIBAVFORMAT_VERSION_MAJOR >= 61
using write_buf = const std::uint8_t*;
#else
using write_buf = std::uint8_t*;
#endif

int out_write(void* opaque, write_buf buf, int n) {
    fd_out& o = *static_cast<fd_out*>(opaque);
    for (int done = 0; done < n;) {
        const ssize_t w = ::write(o.fd, buf + done, static_cast<std::size_t>(n - done));
        if (w < 0) {
            if (errno == EINTR) continue;
            if (!o.error) o.error = errno;
            return AVERROR(errno);
        }
        done += static_cast<int>(w);
    }
    return n;
}

// The stream's size so far.
std::int64_t stream_size(const fd_out& o) {
    struct stat st;
    return ::fstat(o.fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size - o.base) : AVERROR(errno);
}

std::int64_t out_seek(void* opaque, std::int64_t off, int whence) {
    const fd_out& o = *static_cast<fd_out*>(opaque);
    if (whence & AVSEEK_SIZE) return stream_size(o);
    whence &= ~AVSEEK_FORCE;
    const off_t at = ::lseek(o.fd, static_cast<off_t>(whence == SEEK_SET ? o.base + off : off), whence);
    return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at - o.base);
}

// +faststart reopens the file by name to move the index to the front; the
// name here is the final one, not there yet, so the pass reads the staged
// file through its own descriptor (opened for reading too) with pread,
// which leaves the writes' offset alone.
struct fd_in {
    fd_out* out;  // a failed read fails the whole file: the muxer would go on
    std::int64_t at = 0;
};

int in_read(void* opaque, std::uint8_t* buf, int n) {
    fd_in& in = *static_cast<fd_in*>(opaque);
    ssize_t r;
    do r = ::pread(in.out->fd, buf, static_cast<std::size_t>(n), static_cast<off_t>(in.out->base + in.at));
    while (r < 0 && errno == EINTR);
    if (r < 0) {
        if (!in.out->error) in.out->error = errno;
        return AVERROR(errno);
    }
    if (r == 0) return AVERROR_EOF;
    in.at += r;
    return static_cast<int>(r);
}

std::int64_t in_seek(void* opaque, std::int64_t off, int whence) {
    fd_in& in = *static_cast<fd_in*>(opaque);
    const std::int64_t size = stream_size(*in.out);
    if (whence & AVSEEK_SIZE) return size;
    switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: in.at = off; break;
    case SEEK_CUR: in.at += off; break;
    case SEEK_END: in.at = size + off; break;
    default: return AVERROR(EINVAL);
    }
    return in.at;
}

int reopen(AVFormatContext* s, AVIOContext** pb, const char*, int flags, AVDictionary**) {
    if (flags & AVIO_FLAG_WRITE) return AVERROR(EINVAL);
    auto* buf = static_cast<std::uint8_t*>(av_malloc(io_buffer));
    auto* in = new fd_in{static_cast<fd_out*>(s->opaque)};
    *pb = buf ? avio_alloc_context(buf, io_buffer, 0, in, in_read, nullptr, in_seek) : nullptr;
    if (!*pb) {
        av_free(buf);
        delete in;
        return AVERROR(ENOMEM);
    }
    return 0;
}

int reclose(AVFormatContext*, AVIOContext* pb) {
    delete static_cast<fd_in*>(pb->opaque);
    av_freep(&pb->buffer);
    avio_context_free(&pb);
    return 0;
}

// Frame i of the player's bytes, two signed 16-bit samples, whatever the
// host's byte order.
std::int16_t tune_word(const std::uint8_t* d, std::size_t i) {
    return static_cast<std::int16_t>(d[2 * i] | d[2 * i + 1] << 8);
}

// x264 holds about 40 bytes a pixel for its references, 10 more for each
// frame thread and 3 for each frame of lookahead (measured at 4096 x 2048):
// its own choice, 1.5 threads a core and 40 frames, took 3 GB there. Where
// that would pass the budget, the room left goes half to threads and half
// to lookahead; the video stays the same H.264, a little less tuned.
void limit_x264(AVCodecContext* c, int w, int h) {
    constexpr double budget = 750e6;  // bytes, leaving the rest of 1 GB to the tool and a margin
    constexpr int lookahead = 40;     // the medium preset's
    const double room = budget / (static_cast<double>(w) * h) - 40;
    const int threads = std::max(1, static_cast<int>(std::thread::hardware_concurrency()) * 3 / 2);
    if (10.0 * threads + 3.0 * lookahead <= room) return;
    c->thread_count = std::clamp(static_cast<int>(room / 2 / 10), 1, threads);
    av_opt_set_int(c->priv_data, "rc-lookahead", std::clamp(static_cast<int>(room / 2 / 3), 1, lookahead), 0);
}

constexpr int max_mkv_coders = 3;

// FFV1 codes each frame in four slices side by side, so one coder keeps four
// cores busy; every frame stands alone (GOP 1), so further coders take the
// next frames on the other cores, their packets the same bytes as one
// coder's. Each reserves 148 bytes a pixel for its packet: from scale 4 on
// one coder alone.
int mkv_coders(int w, int h) {
    cpu_set_t set;
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                                   : static_cast<int>(std::thread::hardware_concurrency());
    const int by_memory = static_cast<int>(450e6 / (148.0 * w * h));
    return std::clamp(std::min(cores / 4, by_memory), 1, max_mkv_coders);
}
}  // namespace

bool video_kind_ok(const std::string& path, std::string& err) {
    if (kind_of(path) != kind::none) return true;
    err = "cannot tell what kind of video '" + path +
          "' should be: name it .mkv (lossless) or .mp4, or - for Matroska on standard output";
    return false;
}

bool video_scale_ok(const std::string& path, int scale, std::string& err) {
    const int most = kind_of(path) == kind::mkv ? max_mkv_scale : max_video_scale;
    if (scale >= 1 && scale <= most) return true;
    err = "--scale wants a number from 1 to " + std::to_string(most) +
          (most == max_video_scale ? "" : " for a .mkv video") + ", not '" + std::to_string(scale) + "'";
    return false;
}

struct video_writer::impl {
    std::string path;
    kind k = kind::none;
    int scale = 1, w = 0, h = 0;
    video_tune tune;
    std::int64_t tune_start = 0, tune_end = 0;  // in samples from the first frame

    staged_file out;
    fd_out sink;
    AVIOContext* io = nullptr;
    AVFormatContext* fmt = nullptr;
    AVCodecContext* venc[max_mkv_coders] = {};  // the first is the stream's; more only for a .mkv
    int coders = 1;
    AVCodecContext* aenc = nullptr;
    AVStream* vst = nullptr;
    AVStream* ast = nullptr;
    AVFrame* picture = nullptr;  // the colour-converted frame the H.264 encoder takes (.mp4)
    SwsContext* sws = nullptr;
    AVFrame* sound = nullptr;
    AVPacket* pkt = nullptr;
    int frames = 0;
    std::int64_t sound_next = 0;  // the next sample to put out
    int sound_fill = 0;           // samples already in sound

    // The frames are coded on threads of their own while the next ones are
    // drawn: taking turns, the whole took as long as both together. frame()
    // scales frame n into slot n % ring; a .mkv's coder n % coders codes it
    // into the slot's packet; the muxer takes the slots in turn, with the
    // sound (and a .mp4's colours and coding, which run from frame to frame).
    // A slot for each stage: one being drawn, the coders', the muxer's.
    static constexpr int max_ring = max_mkv_coders + 2;
    int ring = 2;
    AVFrame* slots[max_ring] = {};
    AVPacket* packets[max_ring] = {};
    bool encoded[max_ring] = {};
    std::mutex m;
    std::condition_variable cv;
    int filled = 0, muxed = 0;
    bool closing = false;    // no more frames come
    bool abandoned = false;  // the file will be dropped: code no more
    std::string coder_err;   // the first failure, reported by the next frame() or finish()
    std::thread muxer;
    std::thread frame_coders[max_mkv_coders];

    ~impl() {
        stop_coders(false);
        av_packet_free(&pkt);
        av_frame_free(&sound);
        for (AVFrame*& f : slots) av_frame_free(&f);
        for (AVPacket*& q : packets) av_packet_free(&q);
        av_frame_free(&picture);
        sws_freeContext(sws);
        avcodec_free_context(&aenc);
        for (AVCodecContext*& c : venc) avcodec_free_context(&c);
        avformat_free_context(fmt);
        if (io) av_freep(&io->buffer);
        avio_context_free(&io);
    }

    bool fail(const std::string& what, int e, std::string& err) const {
        err = write_failure(path, sink.error ? errtext(sink.error) : what + ": " + av_text(e));
        return false;
    }

    bool new_picture(AVFrame*& f, AVPixelFormat format, std::string& err);
    bool open_video(std::string& err);
    bool open_sound(std::string& err);
    bool send(AVCodecContext* c, AVStream* st, const AVFrame* f, std::string& err);
    bool sound_until(std::int64_t end, bool last, std::string& err);
    bool open_video_coder(const AVCodec* codec, AVCodecContext*& c, std::string& err);
    bool mux(int slot, std::string& err);
    void mux_frames();
    void code_frames(int coder);
    bool start_coders(std::string& err);
    void stop_coders(bool code_rest);
};

// A w x h frame in format, with a buffer of its own.
bool video_writer::impl::new_picture(AVFrame*& f, AVPixelFormat format, std::string& err) {
    f = av_frame_alloc();
    if (!f) return fail("video frame", AVERROR(ENOMEM), err);
    f->format = format;
    f->width = w;
    f->height = h;
    const int e = av_frame_get_buffer(f, 0);
    return e >= 0 || fail("video frame", e, err);
}

bool video_writer::impl::open_video_coder(const AVCodec* codec, AVCodecContext*& c, std::string& err) {
    c = avcodec_alloc_context3(codec);
    if (!c) return fail("video encoder", AVERROR(ENOMEM), err);
    AVCodecContext* const venc = c;
    venc->width = w;
    venc->height = h;
    venc->time_base = {1, video_fps};
    venc->framerate = {video_fps, 1};
    venc->sample_aspect_ratio = {1, 1};
    venc->thread_count = 0;
    if (k == kind::mp4) limit_x264(venc, w, h);
    if (fmt->oformat->flags & AVFMT_GLOBALHEADER) venc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (k == kind::mkv) {
        // The frame buffer's own words: 0RGB32 is a native 0x00RRGGBB word.
        venc->pix_fmt = AV_PIX_FMT_0RGB32;
        venc->level = 3;    // slices, coded in parallel, each with a CRC
        venc->gop_size = 1;  // every frame stands alone, for cutting and seeking
    } else {
        venc->pix_fmt = AV_PIX_FMT_YUV420P;
        venc->color_range = AVCOL_RANGE_MPEG;
        venc->colorspace = AVCOL_SPC_BT709;
        venc->color_primaries = AVCOL_PRI_BT709;
        venc->color_trc = AVCOL_TRC_BT709;
        av_opt_set(venc->priv_data, "crf", "18", 0);
        av_opt_set(venc->priv_data, "preset", "medium", 0);
        av_opt_set(venc->priv_data, "profile", "high", 0);
    }
    const int e = avcodec_open2(c, codec, nullptr);
    return e >= 0 || fail("video encoder", e, err);
}

bool video_writer::impl::open_video(std::string& err) {
    const AVCodec* codec = k == kind::mkv ? avcodec_find_encoder(AV_CODEC_ID_FFV1) : avcodec_find_encoder_by_name("libx264");
    if (!codec) return fail(k == kind::mkv ? "no FFV1 encoder" : "no libx264 encoder", AVERROR_ENCODER_NOT_FOUND, err);
    if (!open_video_coder(codec, venc[0], err)) return false;
    const int more = k == kind::mkv ? mkv_coders(w, h) : 1;
    for (coders = 1; coders < more; ++coders) {
        if (!open_video_coder(codec, venc[coders], err)) return false;
        // The stream has one header: a coder whose own would differ stays out.
        const AVCodecContext *a = venc[0], *b = venc[coders];
        if (a->extradata_size != b->extradata_size ||
            (a->extradata_size && std::memcmp(a->extradata, b->extradata, static_cast<std::size_t>(a->extradata_size)))) {
            avcodec_free_context(&venc[coders]);
            break;
        }
    }
    vst = avformat_new_stream(fmt, nullptr);
    if (!vst) return fail("video stream", AVERROR(ENOMEM), err);
    vst->time_base = venc[0]->time_base;
    vst->avg_frame_rate = venc[0]->framerate;
    vst->sample_aspect_ratio = venc[0]->sample_aspect_ratio;
    const int e = avcodec_parameters_from_context(vst->codecpar, venc[0]);
    if (e < 0) return fail("video stream", e, err);

    // The frame buffer's own words in every slot; the .mkv codes them as they are.
    ring = k == kind::mkv ? coders + 2 : 2;
    for (int i = 0; i < ring; ++i) {
        if (!new_picture(slots[i], AV_PIX_FMT_0RGB32, err)) return false;
        if (!(packets[i] = av_packet_alloc())) return fail("packet", AVERROR(ENOMEM), err);
    }
    if (k == kind::mp4) {
        if (!new_picture(picture, AV_PIX_FMT_YUV420P, err)) return false;
        // Same size, so only the colours change; full chroma input keeps a
        // one-pixel edge from bleeding further than the 2 x 2 subsampling.
        sws = sws_getContext(w, h, AV_PIX_FMT_0RGB32, w, h, AV_PIX_FMT_YUV420P,
                             SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr);
        if (!sws) return fail("colour conversion", AVERROR(EINVAL), err);
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        sws_setColorspaceDetails(sws, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    }
    return true;
}

bool video_writer::impl::open_sound(std::string& err) {
    const AVCodec* codec = avcodec_find_encoder(k == kind::mkv ? AV_CODEC_ID_FLAC : AV_CODEC_ID_AAC);
    if (!codec) return fail(k == kind::mkv ? "no FLAC encoder" : "no AAC encoder", AVERROR_ENCODER_NOT_FOUND, err);
    aenc = avcodec_alloc_context3(codec);
    if (!aenc) return fail("sound encoder", AVERROR(ENOMEM), err);
    aenc->sample_rate = tune_rate;
    aenc->time_base = {1, tune_rate};
    aenc->sample_fmt = k == kind::mkv ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&aenc->ch_layout, 2);
    if (k == kind::mp4) aenc->bit_rate = 128000;
    if (fmt->oformat->flags & AVFMT_GLOBALHEADER) aenc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int e = avcodec_open2(aenc, codec, nullptr);
    if (e < 0) return fail("sound encoder", e, err);
    ast = avformat_new_stream(fmt, nullptr);
    if (!ast) return fail("sound stream", AVERROR(ENOMEM), err);
    ast->time_base = aenc->time_base;
    if ((e = avcodec_parameters_from_context(ast->codecpar, aenc)) < 0) return fail("sound stream", e, err);

    sound = av_frame_alloc();
    if (!sound) return fail("sound frame", AVERROR(ENOMEM), err);
    sound->format = aenc->sample_fmt;
    sound->sample_rate = tune_rate;
    sound->nb_samples = aenc->frame_size > 0 ? aenc->frame_size : 4096;
    if ((e = av_channel_layout_copy(&sound->ch_layout, &aenc->ch_layout)) < 0 ||
        (e = av_frame_get_buffer(sound, 0)) < 0)
        return fail("sound frame", e, err);
    return true;
}

bool video_writer::impl::send(AVCodecContext* c, AVStream* st, const AVFrame* f, std::string& err) {
    int e = avcodec_send_frame(c, f);
    if (e < 0) return fail(c != aenc ? "video encoder" : "sound encoder", e, err);
    while ((e = avcodec_receive_packet(c, pkt)) >= 0) {
        av_packet_rescale_ts(pkt, c->time_base, st->time_base);
        pkt->stream_index = st->index;
        if ((e = av_interleaved_write_frame(fmt, pkt)) < 0) return fail("muxer", e, err);
    }
    if (e != AVERROR(EAGAIN) && e != AVERROR_EOF) return fail(c != aenc ? "video encoder" : "sound encoder", e, err);
    return true;
}

// The sound up to sample end of the timeline: silence before the tune
// starts where the container has no other way to say so, then the tune.
bool video_writer::impl::sound_until(std::int64_t end, bool last, std::string& err) {
    end = std::min(end, tune_end);
    const int block = sound->nb_samples;
    while (sound_next < end) {
        if (sound_fill == 0) {
            const int e = av_frame_make_writable(sound);
            if (e < 0) return fail("sound frame", e, err);
            sound->pts = sound_next;
        }
        const int n = static_cast<int>(std::min<std::int64_t>(end - sound_next, block - sound_fill));
        for (int i = 0; i < n; ++i) {
            const std::int64_t t = sound_next + i - tune_start;
            const std::int16_t l = t < 0 ? 0 : tune_word(tune.data, 2 * static_cast<std::size_t>(t));
            const std::int16_t r = t < 0 ? 0 : tune_word(tune.data, 2 * static_cast<std::size_t>(t) + 1);
            if (k == kind::mkv) {
                auto* s = reinterpret_cast<std::int16_t*>(sound->data[0]) + 2 * (sound_fill + i);
                s[0] = l;
                s[1] = r;
            } else {
                reinterpret_cast<float*>(sound->data[0])[sound_fill + i] = l / 32768.0f;
                reinterpret_cast<float*>(sound->data[1])[sound_fill + i] = r / 32768.0f;
            }
        }
        sound_fill += n;
        sound_next += n;
        if (sound_fill == block) {
            if (!send(aenc, ast, sound, err)) return false;
            sound_fill = 0;
        }
    }
    if (last && sound_fill > 0) {
        sound->nb_samples = sound_fill;
        const bool ok = send(aenc, ast, sound, err);
        sound->nb_samples = block;
        sound_fill = 0;
        if (!ok) return false;
    }
    return true;
}

// Frame n's slot into the file, with the sound up to its end: a .mkv's
// packet as its coder left it, a .mp4's frame through the colours and the
// encoder here.
bool video_writer::impl::mux(int slot, std::string& err) {
    if (k == kind::mkv) {
        AVPacket* q = packets[slot];
        av_packet_rescale_ts(q, venc[0]->time_base, vst->time_base);
        q->stream_index = vst->index;
        const int e = av_interleaved_write_frame(fmt, q);
        if (e < 0) return fail("muxer", e, err);
    } else {
        const int e = av_frame_make_writable(picture);
        if (e < 0) return fail("video frame", e, err);
        sws_scale(sws, slots[slot]->data, slots[slot]->linesize, 0, h, picture->data, picture->linesize);
        picture->pts = frames;
        if (!send(venc[0], vst, picture, err)) return false;
    }
    ++frames;
    return sound_until(video_sample_at(frames), false, err);
}

void video_writer::impl::mux_frames() {
    std::unique_lock lock(m);
    for (;;) {
        const int slot = muxed % ring;
        cv.wait(lock, [&] { return (muxed < filled && (k != kind::mkv || encoded[slot])) || (closing && muxed == filled); });
        if (muxed == filled) return;
        const bool skip = abandoned || !coder_err.empty();
        lock.unlock();
        std::string err;
        const bool ok = skip || mux(slot, err);
        lock.lock();
        if (!ok && coder_err.empty()) coder_err = err;
        ++muxed;
        cv.notify_all();
    }
}

// A .mkv's coder i: frames i, i + coders, i + 2 coders ...
void video_writer::impl::code_frames(int i) {
    std::unique_lock lock(m);
    for (int n = i;; n += coders) {
        cv.wait(lock, [&] { return n < filled || closing; });
        if (n >= filled) return;
        const int slot = n % ring;
        const bool skip = abandoned || !coder_err.empty();
        lock.unlock();
        // An intra coder gives each frame its packet at once.
        int e = skip ? 0 : avcodec_send_frame(venc[i], slots[slot]);
        if (!skip && e >= 0) e = avcodec_receive_packet(venc[i], packets[slot]);
        lock.lock();
        if (e < 0 && coder_err.empty()) coder_err = write_failure(path, "video encoder: " + av_text(e));
        encoded[slot] = true;
        cv.notify_all();
    }
}

bool video_writer::impl::start_coders(std::string& err) {
    try {
        muxer = std::thread(&impl::mux_frames, this);
        for (int i = 0; k == kind::mkv && i < coders; ++i) frame_coders[i] = std::thread(&impl::code_frames, this, i);
    } catch (const std::system_error& x) {
        stop_coders(false);
        return fail("encoder thread", AVERROR(x.code().value()), err);
    }
    return true;
}

// Waits for the threads to end, after the frames already filled unless the
// file is being dropped.
void video_writer::impl::stop_coders(bool code_rest) {
    {
        std::lock_guard lock(m);
        closing = true;
        abandoned = !code_rest;
    }
    cv.notify_all();
    for (std::thread& t : frame_coders)
        if (t.joinable()) t.join();
    if (muxer.joinable()) muxer.join();
}

video_writer::video_writer() = default;
video_writer::~video_writer() = default;

bool video_writer::open(const std::string& path, int scale, const video_tune& tune, std::string& err) {
    p_.reset();
    if (!video_kind_ok(path, err)) return false;
    if (!video_scale_ok(path, scale, err)) return false;
    auto p = std::make_unique<impl>();
    p->path = path;
    p->k = kind_of(path);
    p->scale = scale;
    p->w = screen_w * scale;
    p->h = screen_h * scale;
    p->tune = tune;
    p->tune_start = video_sample_at(tune.start_frame);
    p->tune_end = p->tune_start + static_cast<std::int64_t>(tune.size / 4);
    // Where the container can start a stream late, the tune's first sample
    // is the first one stored; MP4 players are surer with silence before it.
    p->sound_next = p->k == kind::mkv ? p->tune_start : 0;

    av_log_set_level(AV_LOG_ERROR);
    if (!p->out.open(path, err, p->k == kind::mp4)) return false;
    // Standard output's FILE is the guard's cookie stream, with no descriptor.
    p->sink.fd = path == "-" ? STDOUT_FILENO : fileno(p->out.get());
    p->sink.base = ::lseek(p->sink.fd, 0, SEEK_CUR);
    int e = avformat_alloc_output_context2(&p->fmt, nullptr, p->k == kind::mkv ? "matroska" : "mp4", path.c_str());
    if (e < 0) return p->fail("muxer", e, err);
    auto* buf = static_cast<std::uint8_t*>(av_malloc(io_buffer));
    if (buf) p->io = avio_alloc_context(buf, io_buffer, 1, &p->sink, nullptr, out_write, out_seek);
    if (!p->io) {
        av_free(buf);
        return p->fail("output", AVERROR(ENOMEM), err);
    }
    // A pipe cannot go back to fill in sizes and the index, nor can a file
    // opened for appending (standard output after >>).
    if (p->sink.base < 0 || (::fcntl(p->sink.fd, F_GETFL) & O_APPEND)) {
        p->io->seekable = 0;
        p->sink.base = 0;
    }
    if (!p->io->seekable && p->k == kind::mp4) {
        err = write_failure(path, "an MP4 file is written with seeks, which this output cannot take (a Matroska one can)");
        return false;
    }
    p->fmt->pb = p->io;
    p->fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    p->fmt->opaque = &p->sink;
    p->fmt->io_open = reopen;
    p->fmt->io_close2 = reclose;
    if (!p->open_video(err) || !p->open_sound(err)) return false;
    p->pkt = av_packet_alloc();
    if (!p->pkt) return p->fail("packet", AVERROR(ENOMEM), err);

    AVDictionary* opts = nullptr;
    if (p->k == kind::mp4) av_dict_set(&opts, "movflags", "+faststart", 0);
    e = avformat_write_header(p->fmt, &opts);
    av_dict_free(&opts);
    if (e < 0) return p->fail("header", e, err);
    if (!p->start_coders(err)) return false;
    p_ = std::move(p);
    return true;
}

bool video_writer::frame(const pixel* px, std::string& err) {
    impl& p = *p_;
    std::unique_lock lock(p.m);
    p.cv.wait(lock, [&] { return p.filled - p.muxed < p.ring; });
    if (!p.coder_err.empty()) {
        err = p.coder_err;
        return false;
    }
    AVFrame* f = p.slots[p.filled % p.ring];
    lock.unlock();
    // The encoder may still hold the slot's last picture; then it gets a new buffer.
    const int e = av_frame_make_writable(f);
    if (e < 0) {
        err = write_failure(p.path, "video frame: " + av_text(e));
        return false;
    }
    const int s = p.scale;
    for (int y = 0; y < screen_h; ++y) {
        auto* row = reinterpret_cast<pixel*>(f->data[0] + static_cast<std::ptrdiff_t>(y) * s * f->linesize[0]);
        const pixel* src = px + y * pitch;
        if (s == 1) {
            std::memcpy(row, src, sizeof(pixel) * screen_w);
            continue;
        }
        for (int x = 0; x < screen_w; ++x) std::fill_n(row + x * s, s, src[x]);
        for (int r = 1; r < s; ++r) std::memcpy(reinterpret_cast<std::uint8_t*>(row) + r * f->linesize[0], row,
                                                sizeof(pixel) * static_cast<std::size_t>(p.w));
    }
    f->pts = p.filled;
    lock.lock();
    p.encoded[p.filled % p.ring] = false;
    ++p.filled;
    p.cv.notify_all();
    return true;
}

bool video_writer::finish(std::string& err) {
    impl& p = *p_;
    p.stop_coders(true);
    if (!p.coder_err.empty()) {
        err = p.coder_err;
        return false;
    }
    if (!p.sound_until(video_sample_at(p.frames), true, err) || !p.send(p.aenc, p.ast, nullptr, err))
        return false;
    for (int i = 0; i < p.coders; ++i)
        if (!p.send(p.venc[i], p.vst, nullptr, err)) return false;
    int e = av_write_trailer(p.fmt);
    if (e < 0) return p.fail("index", e, err);
    avio_flush(p.io);
    if (p.io->error < 0 || p.sink.error) return p.fail("output", p.io->error, err);
    const bool ok = p.out.commit(err);
    p_.reset();
    return ok;
}
