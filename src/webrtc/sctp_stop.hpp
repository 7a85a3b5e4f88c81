#pragma once
// What a webrtcbin's SCTP elements need before its pipeline stops. The SCTP decoder's stop
// takes its output pads away while its input may still bring it a message: a message for a
// stream whose pad is gone fails an assertion that ends the process once the association is
// closed, and while it is open it makes a new pad whose task the stop then waits on for ever.
#include <gst/gst.h>

namespace calvenmoor {

// Drops every packet that still reaches the SCTP decoder of `webrtc` and waits until the
// streaming thread that may be inside the decoder has left it: from then on the decoder hands
// over no message. The caller first releases whatever that thread may be waiting for (a full
// inbox, a stopped reader).
void stop_sctp_input(GstElement* webrtc);

// Puts the data channels' input pads of the SCTP encoder of `webrtc` into flushing. A channel's
// sending thread may retry for ever to send into an SCTP buffer that a phone which went away
// never drains, holding the pad's stream lock that the stop needs; a flushing pad ends that
// retry, and the thread gives the lock back.
void flush_sctp_sends(GstElement* webrtc);

}  // namespace calvenmoor
