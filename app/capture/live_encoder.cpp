// See live_encoder.h.
#include "live_encoder.h"

#include "capture_log.h"
#include "sys_log.h"

std::unique_ptr<Encoder> CaptureMakeLiveEncoder(EncoderBackend backend, const SoftwareEncoderPorts &ports,
                                                int32_t width, int32_t height, int32_t maxQuanlity,
                                                int32_t bitrate, int32_t framerate, int32_t keyInterval) {
    // Session is accepted but not built: it falls through to the software encoder, and the same
    // line is logged at level 2 to the capture log and to the system log.
    if (backend == EncoderBackend::Session) {
        static const char *kLine = "encoder backend \"session\" is not available; the software encoder is used";
        CaptureLog(2, "%s", kLine);
        SysLog_Write("%s", kLine);
    }
    // An encoder comes back even when x264 fails to open. maxQuanlity becomes x264's constant QP
    // of (102 - quality) / 2, so 90 gives 6.
    return SoftwareEncoder::initWithWidth(ports, width, height, maxQuanlity, bitrate, framerate, keyInterval);
}
