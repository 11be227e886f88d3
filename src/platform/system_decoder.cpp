// The system decoder: GStreamer's decodebin, delivering interleaved 32-bit
// floats at the file's own rate, mixed down here to one channel. It is the
// fallback for files the built-in decoders do not take (Opus, for one).

#include <gst/app/gstappsink.h>
#include <gst/audio/audio-info.h>
#include <gst/gst.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/audio/decode.hpp"
#include "engine/audio/decode_limits.hpp"
#include "engine/audio/mono_stream.hpp"
#include "engine/audio/stated_length.hpp"

namespace tessmaril_lib::audio::system {

namespace {

// How long the pipeline may take to find the stream and decode its first
// buffer before the file counts as one it cannot open. A local file needs a
// fraction of this; the limit is there because decodebin can swallow a
// demuxer's error on a damaged file and then wait for ever.
constexpr GstClockTime kOpenTimeout = 10 * GST_SECOND;
// The longest an open pipeline may go without delivering a new sample.
// Progress is counted in samples, not buffers: a demuxer stuck on a damaged
// header can hand out empty buffers for ever.
constexpr auto kStallLimit = std::chrono::seconds(5);
// How long one wait for the next buffer lasts before the bus is checked.
constexpr GstClockTime kPullWait = 100 * GST_MSECOND;
constexpr unsigned kMaxChannels = 64;

struct Unref {
  void operator()(gpointer p) const { gst_object_unref(p); }
};
using Element = std::unique_ptr<GstElement, Unref>;

struct PipelineStop {
  void operator()(GstElement* p) const {
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
  }
};
struct SampleUnref {
  void operator()(GstSample* s) const { gst_sample_unref(s); }
};
struct CapsUnref {
  void operator()(GstCaps* c) const { gst_caps_unref(c); }
};
struct MessageUnref {
  void operator()(GstMessage* m) const { gst_message_unref(m); }
};
// Unmaps a buffer however the step that reads it ends, a failed allocation
// among the ways.
struct Unmap {
  GstBuffer* buffer;
  GstMapInfo* map;
  ~Unmap() { gst_buffer_unmap(buffer, map); }
};

// decodebin offers its pads once it knows the streams: the first raw audio
// pad goes to the converter, everything else stays unlinked.
void on_pad(GstElement*, GstPad* pad, gpointer convert) {
  GstPad* sink = gst_element_get_static_pad(static_cast<GstElement*>(convert), "sink");
  if (!gst_pad_is_linked(sink)) {
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps) caps = gst_pad_query_caps(pad, nullptr);
    const GstStructure* s = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
    if (s && g_str_has_prefix(gst_structure_get_name(s), "audio/")) gst_pad_link(pad, sink);
    if (caps) gst_caps_unref(caps);
  }
  gst_object_unref(sink);
}

bool bus_has_error(GstBus* bus) {
  std::unique_ptr<GstMessage, MessageUnref> msg(gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR));
  return msg != nullptr;
}

// Waits until the pipeline has its first buffer at hand (prerolled) after a
// start or a seek; false on an error, when none comes within kOpenTimeout,
// or once `cancel` (when given) is set. An error in a streaming thread only
// shows on the bus, so the wait is there.
bool prerolled(GstBus* bus, const CancelFlag* cancel) {
  const auto types = static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_ASYNC_DONE);
  for (GstClockTime waited = 0; waited < kOpenTimeout; waited += kPullWait) {
    std::unique_ptr<GstMessage, MessageUnref> msg(gst_bus_timed_pop_filtered(bus, kPullWait, types));
    if (msg) return GST_MESSAGE_TYPE(msg.get()) == GST_MESSAGE_ASYNC_DONE;
    if (cancel && is_set(*cancel)) return false;
  }
  return false;
}

// filesrc ! decodebin ! audioconvert ! appsink, delivering interleaved
// 32-bit floats.
struct Pipeline {
  std::unique_ptr<GstElement, PipelineStop> pipeline;
  GstElement* sink = nullptr;  // the pipeline's
  std::unique_ptr<GstBus, Unref> bus;
};

// The pipeline for `path`, paused with the stream found and its first
// buffer decoded; "err.unsupportedFormat" when that cannot be done (or
// `cancel`, when given, is set meanwhile).
Result<Pipeline> open_pipeline(const std::string& path, const CancelFlag* cancel) {
  Pipeline p;
  p.pipeline.reset(gst_pipeline_new(nullptr));
  GstElement* src = gst_element_factory_make("filesrc", nullptr);
  GstElement* decodebin = gst_element_factory_make("decodebin", nullptr);
  GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  if (!p.pipeline || !src || !decodebin || !convert || !sink) {
    for (GstElement* e : {src, decodebin, convert, sink})
      if (e) gst_object_unref(gst_object_ref_sink(e));
    return fail(err::unsupportedFormat);
  }
  gst_bin_add_many(GST_BIN(p.pipeline.get()), src, decodebin, convert, sink, nullptr);
  p.sink = sink;
  g_object_set(src, "location", path.c_str(), nullptr);

  std::unique_ptr<GstCaps, CapsUnref> want(gst_caps_new_simple(
      "audio/x-raw", "format", G_TYPE_STRING, "F32LE", "layout", G_TYPE_STRING, "interleaved", "channels",
      GST_TYPE_INT_RANGE, 1, static_cast<int>(kMaxChannels), nullptr));
  // A small queue: the decoder runs at most a few buffers ahead of us.
  g_object_set(sink, "caps", want.get(), "sync", FALSE, "max-buffers", 16u, "drop", FALSE, "emit-signals",
               FALSE, nullptr);
  if (!gst_element_link(src, decodebin) || !gst_element_link(convert, sink)) return fail(err::unsupportedFormat);
  g_signal_connect(decodebin, "pad-added", G_CALLBACK(on_pad), convert);

  p.bus.reset(gst_element_get_bus(p.pipeline.get()));
  const GstStateChangeReturn change = gst_element_set_state(p.pipeline.get(), GST_STATE_PAUSED);
  if (change == GST_STATE_CHANGE_FAILURE) return fail(err::unsupportedFormat);
  if (change == GST_STATE_CHANGE_ASYNC && !prerolled(p.bus.get(), cancel)) return fail(err::unsupportedFormat);
  return p;
}

// How far a second pipeline on `path` finds the audio to reach after a seek
// to `target` (ns): the stream time at the end of the first buffer there;
// none when the seek fails, the stream ends before it, or `cancel` is set.
std::optional<GstClockTime> reach_after_seek(const std::string& path, GstClockTime target, const CancelFlag& cancel) {
  Result<Pipeline> p = open_pipeline(path, &cancel);
  if (!p.ok()) return std::nullopt;
  if (!gst_element_seek_simple(p->pipeline.get(), GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, static_cast<gint64>(target)) ||
      !prerolled(p->bus.get(), &cancel))
    return std::nullopt;
  std::unique_ptr<GstSample, SampleUnref> sample(gst_app_sink_try_pull_preroll(GST_APP_SINK(p->sink), 0));
  GstBuffer* buffer = sample ? gst_sample_get_buffer(sample.get()) : nullptr;
  const GstSegment* segment = sample ? gst_sample_get_segment(sample.get()) : nullptr;
  if (!buffer || !segment || !GST_BUFFER_PTS_IS_VALID(buffer)) return std::nullopt;
  const GstClockTime at = gst_segment_to_stream_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
  if (!GST_CLOCK_TIME_IS_VALID(at)) return std::nullopt;
  return at + (GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0);
}

// The length of the file's audio to believe when the `stated` samples at
// `rate` Hz its pipeline reports are past the budget (stated_length.hpp):
// positions start at zero here, and the end is looked for with a seek.
std::uint64_t length_found(const std::string& path, std::uint64_t stated, std::uint32_t rate,
                           const CancelFlag& cancel) {
  const auto end = static_cast<std::int64_t>(std::min<std::uint64_t>(stated, kFarthest));
  const auto look = static_cast<guint64>(where_to_look(0, end, rate));
  const std::optional<GstClockTime> reached =
      reach_after_seek(path, gst_util_uint64_scale(look, GST_SECOND, rate), cancel);
  if (!reached) return 0;
  return believed_length(0, end, static_cast<std::int64_t>(gst_util_uint64_scale(*reached, rate, GST_SECOND)),
                         std::numeric_limits<std::uint64_t>::max(), rate);
}

Result<Decoded> decode(const std::string& path, const CancelFlag& cancel, const memory::Budget& budget) {
  // filesrc would block for ever opening a FIFO without a writer, and a
  // device never ends: only regular files get this far.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(err::openFailed);
  if (!S_ISREG(st.st_mode)) return fail(err::unsupportedFormat);

  static std::once_flag init;
  std::call_once(init, [] {
    gst_init(nullptr, nullptr);
    // GStreamer's own warnings (races inside decodebin on damaged files)
    // would land on standard error; failures reach the caller as keys.
    g_log_set_handler("GStreamer", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK),
                      [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
  });

  Result<Pipeline> opened = open_pipeline(path, nullptr);
  if (!opened.ok()) return fail(opened.error());
  const Pipeline& p = *opened;
  GstElement* pipeline = p.pipeline.get();
  GstElement* sink = p.sink;
  GstBus* bus = p.bus.get();

  GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
  std::unique_ptr<GstCaps, CapsUnref> caps(gst_pad_get_current_caps(sink_pad));
  gst_object_unref(sink_pad);
  GstAudioInfo info;
  if (!caps || !gst_audio_info_from_caps(&info, caps.get()) || !rate_in_range(GST_AUDIO_INFO_RATE(&info)))
    return fail(err::unsupportedFormat);

  Decoded out;
  out.rate = static_cast<std::uint32_t>(GST_AUDIO_INFO_RATE(&info));
  gint64 duration = 0;
  std::uint64_t stated = 0;  // samples; 0 when unknown
  if (gst_element_query_duration(pipeline, GST_FORMAT_TIME, &duration) && duration > 0) {
    const std::uint64_t header = gst_util_uint64_scale(static_cast<guint64>(duration), out.rate, GST_SECOND);
    stated = length_to_go_by(header, out.rate, budget, [&] { return length_found(path, header, out.rate, cancel); });
    if (!reserve_within(out.samples, stated, out.rate, static_cast<std::uint64_t>(st.st_size), budget))
      return fail(err::tooLong);
  }

  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return fail(err::decodeFailed);
  GstAppSink* appsink = GST_APP_SINK(sink);
  MonoStream mono;
  auto last_progress = std::chrono::steady_clock::now();
  for (;;) {
    if (is_set(cancel)) return fail(err::cancelled);
    // A stalled pipeline must not hold the worker for ever.
    if (std::chrono::steady_clock::now() - last_progress >= kStallLimit) return fail(err::decodeFailed);
    std::unique_ptr<GstSample, SampleUnref> sample(gst_app_sink_try_pull_sample(appsink, kPullWait));
    if (!sample) {
      if (gst_app_sink_is_eos(appsink)) break;
      if (bus_has_error(bus)) return fail(err::decodeFailed);
      continue;
    }
    // The rate and layout may change between buffers (chained Ogg); each
    // sample carries its own, and the stream keeps its first.
    GstAudioInfo now;
    GstCaps* now_caps = gst_sample_get_caps(sample.get());
    if (!now_caps || !gst_audio_info_from_caps(&now, now_caps) || GST_AUDIO_INFO_CHANNELS(&now) < 1)
      return fail(err::decodeFailed);
    if (!rate_in_range(GST_AUDIO_INFO_RATE(&now))) return fail(err::unsupportedFormat);
    const auto rate = static_cast<std::uint32_t>(GST_AUDIO_INFO_RATE(&now));
    const auto channels = static_cast<std::size_t>(GST_AUDIO_INFO_CHANNELS(&now));
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    if (!buffer) return fail(err::decodeFailed);
    // Room first, so that the samples never grow the buffer past the budget.
    const std::size_t more = mono.most_added(gst_buffer_get_size(buffer) / (sizeof(float) * channels), rate);
    if (!make_room(out.samples, more, out.rate, stated, budget)) return fail(err::tooLong);
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return fail(err::decodeFailed);
    // The copy, the down-mix and a new resampler below may still fail to
    // allocate.
    const Unmap unmap{buffer, &map};
    const std::size_t frames = map.size / (sizeof(float) * channels);
    std::vector<float> copy;
    const float* data = reinterpret_cast<const float*>(map.data);
    if (reinterpret_cast<std::uintptr_t>(map.data) % alignof(float) != 0) {
      copy.resize(frames * channels);
      std::memcpy(copy.data(), map.data, copy.size() * sizeof(float));
      data = copy.data();
    }
    mono.append(data, frames, channels, rate, out.samples);
    if (frames > 0) last_progress = std::chrono::steady_clock::now();
  }
  if (bus_has_error(bus)) return fail(err::decodeFailed);
  // The end of a last part at another rate.
  if (!make_room(out.samples, mono.most_to_finish(), out.rate, stated, budget)) return fail(err::tooLong);
  mono.finish(out.samples);
  if (out.samples.empty()) return fail(err::decodeFailed);
  out.rate = mono.rate();
  return out;
}

}  // namespace

Result<Decoded> decode_mono(const std::string& path, const CancelFlag& cancel, const memory::Budget& budget) {
  if (has_nul(path)) return fail(err::openFailed);
  return memory::or_too_long([&] { return decode(path, cancel, budget); });
}

}  // namespace tessmaril_lib::audio::system
