// Sa_Streamer_Media: the media module's adapter.
#include "sa_streamer_media.h"

Sa_Streamer_Media &Sa_Streamer_Media::defaultModule() {
    static Sa_Streamer_Media instance;
    return instance;
}

uint32_t Sa_Streamer_Media::initModule() { return 0; }
uint32_t Sa_Streamer_Media::destroyModule() { return 0; }
