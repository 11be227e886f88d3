/*
 * Opens FFmpeg's "aac" encoder for planar float input, then takes interleaved frames that encode
 * splits into the one reusable frame, one plane per channel, clipping each sample on the way. The
 * State owns the codec context, that frame and one packet, and frees them together when the
 * Encoder goes. Each encode and the final flush send to the codec and then drain every packet it
 * has ready into the sink. Call open first, then encode frame by frame in stream order, then flush
 * once.
 */
#include "engine/aac/encoder.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include "engine/numeric.hpp"

namespace tessmaril_lib::aac::imp {

namespace {

// FFmpeg reports its own notes on standard error (encoder statistics and the
// like); our standard error carries only our own lines.
void quiet_ffmpeg() {
  // call_once sets the level a single time, even when several threads open encoders at once.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

}  // namespace

struct Encoder::State {
  AVCodecContext* codec = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;

  ~State() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&codec);
  }

  // Hands what the encoder has ready to `sink`.
  bool drain(const PacketSink& sink) {
    // Both EAGAIN (the encoder wants more input) and EOF (flushed dry) end the loop as success;
    // the packet is unreferenced after each sink call so it can be reused.
    for (;;) {
      const int r = avcodec_receive_packet(codec, packet);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) return false;
      const bool ok = sink(*packet);
      av_packet_unref(packet);
      if (!ok) return false;
    }
  }
};

Encoder::Encoder(std::unique_ptr<State> s) : s_(std::move(s)) {}
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

const AVCodecContext& Encoder::context() const { return *s_->codec; }

Result<Encoder> Encoder::open(std::uint32_t rate, std::uint32_t channels, std::int64_t bit_rate,
                              bool global_header, int* status) {
  quiet_ffmpeg();
  const Error enc = fail(err::encodeFailed);
  // The rate must fit in an int for the context and its time base; only mono and stereo are taken.
  if (rate == 0 || rate > 0x7FFFFFFFu || channels == 0 || channels > 2) return enc;
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) return enc;
  auto s = std::make_unique<State>();
  s->codec = avcodec_alloc_context3(codec);
  if (!s->codec) return enc;
  AVCodecContext* c = s->codec;
  // Planar float is the layout encode fills, one data plane per channel.
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->sample_rate = static_cast<int>(rate);
  av_channel_layout_default(&c->ch_layout, static_cast<int>(channels));
  c->profile = FF_PROFILE_AAC_LOW;
  // A time base of 1/rate makes time stamps count samples: at 48000 Hz, pts 48000 is one second.
  c->time_base = AVRational{1, static_cast<int>(rate)};
  if (bit_rate > 0) c->bit_rate = bit_rate;
  if (global_header) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  const int opened = avcodec_open2(c, codec, nullptr);
  if (status) *status = opened;
  // Frame size and priming must equal kFrame and kPriming, which the header promises to callers.
  if (opened < 0 || c->frame_size != kFrame || c->initial_padding != kPriming) return enc;

  s->frame = av_frame_alloc();
  s->packet = av_packet_alloc();
  if (!s->frame || !s->packet) return enc;
  // The buffer is sized once for a full frame; encode only shortens nb_samples for a short last
  // frame.
  s->frame->nb_samples = kFrame;
  s->frame->format = c->sample_fmt;
  s->frame->sample_rate = c->sample_rate;
  if (av_channel_layout_copy(&s->frame->ch_layout, &c->ch_layout) < 0 || av_frame_get_buffer(s->frame, 0) < 0)
    return enc;
  return Encoder(std::move(s));
}

bool Encoder::encode(std::span<const float> interleaved, std::int64_t first_sample, const PacketSink& sink) {
  State& s = *s_;
  const auto c = static_cast<std::size_t>(s.codec->ch_layout.nb_channels);
  // n counts samples per channel, capped at one frame: with 2 channels and 2049 floats, n is 1024
  // and the odd float is ignored.
  const std::size_t n = std::min<std::size_t>(interleaved.size() / c, kFrame);
  if (n == 0) return true;
  // The encoder may still hold a reference to the previous buffer; this gives the frame one it
  // alone owns before it is overwritten.
  if (av_frame_make_writable(s.frame) < 0) return false;
  for (std::size_t ch = 0; ch < c; ++ch) {
    auto* dst = reinterpret_cast<float*>(s.frame->data[ch]);
    for (std::size_t i = 0; i < n; ++i) dst[i] = clip_unit(interleaved[i * c + ch]);
  }
  s.frame->nb_samples = static_cast<int>(n);
  s.frame->pts = first_sample;
  return avcodec_send_frame(s.codec, s.frame) >= 0 && s.drain(sink);
}

bool Encoder::flush(const PacketSink& sink) {
  State& s = *s_;
  // A null frame signals the end, so drain runs until EOF and hands over the packets delayed by
  // priming.
  return avcodec_send_frame(s.codec, nullptr) >= 0 && s.drain(sink);
}

}  // namespace tessmaril_lib::aac::imp
