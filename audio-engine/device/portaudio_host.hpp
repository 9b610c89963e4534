#pragma once

#include <memory>

#include "device/host.hpp"

namespace sorvanel::audio_engine::device {

// The application's host, over PortAudio.
//
// PortAudio has no "default configuration" of a device and no unsigned 16-bit
// format, and reports its channel count as a maximum (often 32 or more on
// ALSA plug, PulseAudio and PipeWire devices). So the default input config is:
// the device's default sample rate, min(maximum input channels, 2) channels,
// and f32 samples (PortAudio converts).
//
// Streams are opened with buffers of about 10 ms at the device's rate
// (rate / 100 frames). Left to itself PortAudio on ALSA picks much smaller
// ones (about 2 ms), so that the router's 128 chunks would hold only a
// quarter of a second; 10 ms is of the order the target platform uses by
// default, and 128 chunks then hold more than a second.
//
// Each host initialises PortAudio when it is made and terminates it when the
// host and its streams are gone, so every capture start sees the current
// default device. All PortAudio calls that touch its global state run under
// one process-wide lock.
//
// A stream that finishes, or stops being active, without a requested stop has
// lost its device: that is reported as the device-unavailable failure. Other
// stream failures are backend-specific failures with PortAudio's text.
//
// ALSA and JACK print diagnostics of their own on standard error when there is
// no device or no server; their error hooks are pointed at a no-op before
// PortAudio first starts them, so the application's own lines stay readable.
std::unique_ptr<AudioHost> make_portaudio_host();
HostFactory portaudio_host_factory();

}  // namespace sorvanel::audio_engine::device
