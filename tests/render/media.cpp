/*
 * Reads a media file back so that tests can check its pictures, sound and timing, and lists the
 * boxes of an MP4 file. Decoding opens the container, sets up one decoder each for the best video
 * and sound stream, and feeds them packets in file order. Pictures go to the callback one at a
 * time, while sound gathers in the result. A last pass empties the decoders before everything is
 * freed.
 */
#include "render/media.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "support/proc.hpp"

// Only a failed open sets error. A stream that is not there keeps its default stream_info, with
// count 0 and first -1.
media decode(const std::string& path, const frame_fn& on_frame) {
    media m;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) {
        m.error = "cannot open";
        return m;
    }
    avformat_find_stream_info(fmt, nullptr);
    m.duration = fmt->duration / double(AV_TIME_BASE);
    AVCodecContext* dec[2] = {};
    int index[2] = {av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0),
                    av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0)};
    stream_info* info[2] = {&m.video, &m.sound};
    for (int i = 0; i < 2; ++i) {
        // The decoder stays null, which the packet loop and the flush below test for.
        if (index[i] < 0) continue;
        const AVStream* st = fmt->streams[index[i]];
        const AVCodec* c = avcodec_find_decoder(st->codecpar->codec_id);
        info[i]->codec = avcodec_get_name(st->codecpar->codec_id);
        info[i]->w = st->codecpar->width;
        info[i]->h = st->codecpar->height;
        info[i]->rate = i == 0 ? st->avg_frame_rate : AVRational{st->codecpar->sample_rate, 1};
        dec[i] = avcodec_alloc_context3(c);
        avcodec_parameters_to_context(dec[i], st->codecpar);
        // The decoder needs the packets' time base to move timestamps when it drops priming
        // samples from the start of the sound.
        dec[i]->pkt_timebase = st->time_base;
        avcodec_open2(dec[i], c, nullptr);
    }
    SwsContext* sws = nullptr;
    std::vector<pixel> px;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    // Takes every frame the decoder has ready. A negative return means it wants more input or has
    // ended, and both stop the loop.
    auto drain = [&](int i) {
        while (avcodec_receive_frame(dec[i], f) >= 0) {
            const AVRational tb = fmt->streams[index[i]]->time_base;
            const double t = f->best_effort_timestamp * av_q2d(tb);
            stream_info& s = *info[i];
            if (s.first < 0) s.first = t;
            if (i == 0) {
                px.assign(static_cast<std::size_t>(f->width) * f->height, 0);
                if (f->format == AV_PIX_FMT_0RGB32) {
                    // Copied row by row, since linesize may include padding while px is packed.
                    for (int y = 0; y < f->height; ++y)
                        std::memcpy(&px[static_cast<std::size_t>(y) * f->width], f->data[0] + y * f->linesize[0],
                                    4 * static_cast<std::size_t>(f->width));
                } else {
                    sws = sws_getCachedContext(sws, f->width, f->height, static_cast<AVPixelFormat>(f->format),
                                               f->width, f->height, AV_PIX_FMT_0RGB32, SWS_BILINEAR | SWS_ACCURATE_RND,
                                               nullptr, nullptr, nullptr);
                    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
                    // Limited-range input becomes full-range RGB; 1 << 16 is 1.0 in 16.16 fixed
                    // point, so contrast and saturation stay unchanged. Set for each picture
                    // because the line above may have made a new context.
                    sws_setColorspaceDetails(sws, bt709, 0, bt709, 1, 0, 1 << 16, 1 << 16);
                    std::uint8_t* out[4] = {reinterpret_cast<std::uint8_t*>(px.data())};
                    int out_stride[4] = {4 * f->width};
                    sws_scale(sws, f->data, f->linesize, 0, f->height, out, out_stride);
                }
                // The top byte of a 0RGB word is no colour; the frames' is zero.
                for (pixel& v : px) v &= 0xFFFFFF;
                if (on_frame) on_frame(s.count, t, px, f->width, f->height);
                ++s.count;
                // A picture lasts one frame period: at 20 a second, one at t = 2.95 ends at 3.0.
                s.end = t + av_q2d(av_inv_q(s.rate));
            } else {
                // Four bytes a sample means two interleaved channels of 16 bits. Sound in other
                // formats is counted and timed but not kept.
                if (f->format == AV_SAMPLE_FMT_S16)
                    m.samples.append(reinterpret_cast<const char*>(f->data[0]), 4 * static_cast<std::size_t>(f->nb_samples));
                s.count += f->nb_samples;
                s.end = t + f->nb_samples / double(f->sample_rate);
            }
        }
    };
    while (av_read_frame(fmt, pkt) >= 0) {
        for (int i = 0; i < 2; ++i)
            if (pkt->stream_index == index[i] && dec[i]) {
                // Draining after each packet leaves the decoder room to accept the next one.
                avcodec_send_packet(dec[i], pkt);
                drain(i);
            }
        av_packet_unref(pkt);
    }
    for (int i = 0; i < 2; ++i)
        if (dec[i]) {
            // A null packet marks the end of input and releases frames the decoder still holds
            // back, such as those delayed by reordering.
            avcodec_send_packet(dec[i], nullptr);
            drain(i);
        }
    av_frame_free(&f);
    av_packet_free(&pkt);
    sws_freeContext(sws);
    for (AVCodecContext*& c : dec) avcodec_free_context(&c);
    avformat_close_input(&fmt);
    return m;
}

// Hops from header to header without looking inside a box: a size of 24 at offset 0 puts the next
// header at 24.
std::vector<std::string> mp4_boxes(const std::string& path) {
    const std::string s = slurp(path);
    std::vector<std::string> types;
    for (std::size_t at = 0; at + 8 <= s.size();) {
        std::uint64_t size = 0;
        // Sizes are big-endian. The cast keeps bytes from 0x80 up from being sign-extended over
        // the higher bits.
        for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(s[at + i]);
        // Size 1 says that the real size follows the type as 64 bits.
        if (size == 1 && at + 16 <= s.size()) {
            size = 0;
            for (int i = 8; i < 16; ++i) size = size << 8 | static_cast<unsigned char>(s[at + i]);
        }
        types.push_back(s.substr(at + 4, 4));
        // A size below the 8-byte header, such as 0 for a box that runs to the end of the file,
        // gives no next header and would loop in place.
        if (size < 8) break;
        at += size;
    }
    return types;
}

void expect_mp4_at_scale_2(const media& m, int frames) {
    const double seconds = frames / 20.0;
    EXPECT_EQ(m.video.codec, "h264");
    EXPECT_EQ(m.sound.codec, "aac");
    EXPECT_EQ(m.video.w, 1024);
    EXPECT_EQ(m.video.h, 512);
    EXPECT_EQ(m.video.count, frames);
    EXPECT_EQ(av_q2d(m.video.rate), 20.0);
    // The tolerance is a little over one frame of 0.05 s: 60 frames allow 2.94 to 3.06 s.
    EXPECT_NEAR(m.duration, seconds, 0.06);
    EXPECT_NEAR(m.sound.end, seconds, 0.06);
}
