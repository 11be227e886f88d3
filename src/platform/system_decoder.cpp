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
#include <memory>
#include <mutex>

#include "engine/audio/decode.hpp"
#include "engine/audio/decode_limits.hpp"
#include "engine/audio/mono_stream.hpp"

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

  std::unique_ptr<GstElement, PipelineStop> pipeline(gst_pipeline_new(nullptr));
  GstElement* src = gst_element_factory_make("filesrc", nullptr);
  GstElement* decodebin = gst_element_factory_make("decodebin", nullptr);
  GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  if (!pipeline || !src || !decodebin || !convert || !sink) {
    for (GstElement* e : {src, decodebin, convert, sink})
      if (e) gst_object_unref(gst_object_ref_sink(e));
    return fail(err::unsupportedFormat);
  }
  gst_bin_add_many(GST_BIN(pipeline.get()), src, decodebin, convert, sink, nullptr);
  g_object_set(src, "location", path.c_str(), nullptr);

  std::unique_ptr<GstCaps, CapsUnref> want(gst_caps_new_simple(
      "audio/x-raw", "format", G_TYPE_STRING, "F32LE", "layout", G_TYPE_STRING, "interleaved", "channels",
      GST_TYPE_INT_RANGE, 1, static_cast<int>(kMaxChannels), nullptr));
  // A small queue: the decoder runs at most a few buffers ahead of us.
  g_object_set(sink, "caps", want.get(), "sync", FALSE, "max-buffers", 16u, "drop", FALSE, "emit-signals",
               FALSE, nullptr);
  if (!gst_element_link(src, decodebin) || !gst_element_link(convert, sink)) return fail(err::unsupportedFormat);
  g_signal_connect(decodebin, "pad-added", G_CALLBACK(on_pad), convert);

  // Open: the stream is found and its first buffer decoded (preroll). An
  // error in a streaming thread only shows on the bus, so wait there.
  std::unique_ptr<GstBus, Unref> bus(gst_element_get_bus(pipeline.get()));
  const GstStateChangeReturn change = gst_element_set_state(pipeline.get(), GST_STATE_PAUSED);
  if (change == GST_STATE_CHANGE_FAILURE) return fail(err::unsupportedFormat);
  if (change == GST_STATE_CHANGE_ASYNC) {
    std::unique_ptr<GstMessage, MessageUnref> msg(gst_bus_timed_pop_filtered(
        bus.get(), kOpenTimeout, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_ASYNC_DONE)));
    if (!msg || GST_MESSAGE_TYPE(msg.get()) == GST_MESSAGE_ERROR) return fail(err::unsupportedFormat);
  }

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
  if (gst_element_query_duration(pipeline.get(), GST_FORMAT_TIME, &duration) && duration > 0) {
    stated = gst_util_uint64_scale(static_cast<guint64>(duration), out.rate, GST_SECOND);
    if (!reserve_within(out.samples, stated, out.rate, static_cast<std::uint64_t>(st.st_size), budget))
      return fail(err::tooLong);
  }

  if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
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
      if (bus_has_error(bus.get())) return fail(err::decodeFailed);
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
  if (bus_has_error(bus.get())) return fail(err::decodeFailed);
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
