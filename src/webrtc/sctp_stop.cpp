#include "webrtc/sctp_stop.hpp"

#include <string_view>

namespace calvenmoor {
namespace {

// Calls `fn` on every element of `bin` (at any depth) made by the factory `factory_name`.
template <typename Fn>
void for_each_element_of(GstElement* bin, std::string_view factory_name, Fn fn) {
  GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(elements, &item)) {
      case GST_ITERATOR_OK: {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory != nullptr && factory_name == gst_plugin_feature_get_name(factory)) fn(element);
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(elements);
        break;
      case GST_ITERATOR_ERROR:
      case GST_ITERATOR_DONE:
        done = true;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(elements);
}

}  // namespace

void stop_sctp_input(GstElement* webrtc) {
  for_each_element_of(webrtc, "sctpdec", [](GstElement* decoder) {
    gst_element_foreach_sink_pad(
        decoder,
        [](GstElement*, GstPad* pad, gpointer) -> gboolean {
          // A probe runs under the pad's stream lock, before the decoder: once the thread that
          // holds the lock now lets it go, every later packet ends here.
          gst_pad_add_probe(
              pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
              [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
          GST_PAD_STREAM_LOCK(pad);
          GST_PAD_STREAM_UNLOCK(pad);
          return TRUE;
        },
        nullptr);
  });
}

void flush_sctp_sends(GstElement* webrtc) {
  for_each_element_of(webrtc, "sctpenc", [](GstElement* encoder) {
    gst_element_foreach_sink_pad(
        encoder,
        [](GstElement*, GstPad* pad, gpointer) -> gboolean {
          gst_pad_send_event(pad, gst_event_new_flush_start());
          return TRUE;
        },
        nullptr);
  });
}

}  // namespace calvenmoor
