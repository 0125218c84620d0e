// See live_encoder.h.
#include "live_encoder.h"

#include "hardware_encoder.h"

std::unique_ptr<Encoder> CaptureMakeLiveEncoder(EncoderBackend backend, const SoftwareEncoderPorts &ports,
                                                int32_t width, int32_t height, int32_t maxQuanlity,
                                                int32_t bitrate, int32_t framerate, int32_t keyInterval) {
    if (backend == EncoderBackend::Session) {
        return HardwareEncoder_Create(ports, width, height, maxQuanlity, bitrate, framerate, keyInterval);
    }
    return SoftwareEncoder::initWithWidth(ports, width, height, maxQuanlity, bitrate, framerate, keyInterval);
}
