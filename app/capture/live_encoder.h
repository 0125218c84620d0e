// The one place that makes the live encoder for the chosen backend: the
// software encoder (x264 on the encoder's own queue) or the session-backed
// encoder. Until the session-backed encoder is built in, "session" makes
// the software encoder and logs one line saying so.
#pragma once

#include <cstdint>
#include <memory>

#include "app_settings.h"
#include "encoder.h"
#include "software_encoder.h"

// Null only when the size is not positive and even.
std::unique_ptr<Encoder> CaptureMakeLiveEncoder(EncoderBackend backend, const SoftwareEncoderPorts &ports,
                                                int32_t width, int32_t height, int32_t maxQuanlity,
                                                int32_t bitrate, int32_t framerate, int32_t keyInterval);
