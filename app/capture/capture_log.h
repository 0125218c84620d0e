// Log lines of the capture classes at the application's levels (0 debug,
// 1 information, 2 warning, any other an error), as the streamer object's
// log bridge takes them. Until a bridge is installed the lines go to the
// SDK's logger under "PID_APP" with the bridge's level mapping.
#pragma once

#include <cstdint>

void CaptureLog(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Receives each formatted line; NULL restores the default. Called on the
// logging thread.
using PFUN_CAPTURE_LOG = void (*)(int level, const char *text);
void CaptureLog_SetSink(PFUN_CAPTURE_LOG sink);
