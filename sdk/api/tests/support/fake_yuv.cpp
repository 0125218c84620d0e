// Stand-in of the low-light filter: a state of its own, calls recorded.
#include "api_fakes.h"

using ApiFake::Arg;
using ApiFake::Record;

// The whole state is the flag given at creation; each create gives a separate heap object.
struct stru_YUV_BRIGHTADJ {
    int32_t iFlag;
};

stru_YUV_BRIGHTADJ *Yuv_BrightAdjCreate(int32_t f) {
    Record(__func__, {Arg(f)});
    return new stru_YUV_BRIGHTADJ{f};
}
uint32_t Yuv_BrightAdjDestroy(stru_YUV_BRIGHTADJ *p) {
    uint32_t ret = Record(__func__, {Arg(static_cast<const void *>(p))});
    // Deleted after recording, so the recorded pointer no longer points at a live object.
    delete p;
    return ret;
}
// Only records; the luma plane is left unchanged.
uint32_t Yuv_BrightAdjFrame(stru_YUV_BRIGHTADJ *p, uint8_t *d, uint32_t w, uint32_t h, uint32_t s) {
    return Record(__func__, {Arg(static_cast<const void *>(p)), Arg(static_cast<const void *>(d)), Arg(w), Arg(h), Arg(s)});
}
