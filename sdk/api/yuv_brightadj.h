// Low-light brightness adjustment of a planar picture's luma plane: the live
// encoders run it on each frame (through the assistor) while the user has it
// switched on. The mean luma on a 32x32 grid decides, with a hysteresis,
// whether the picture is dark; while it is, every luma byte is mapped in
// place through a 256-entry table built for the measured darkness. Chroma
// is never touched.
//
// Threads: a state serves one caller at a time (the assistor's state is used
// by the live encoder's queue only); it holds no lock.
// Memory: the state comes zeroed from the OS layer's allocator and is freed
// by Yuv_BrightAdjDestroy; a frame allocates nothing.
#pragma once

#include <cstdint>

struct stru_YUV_BRIGHTADJ {
    uint8_t aucLut[256];   // input luma -> output luma
    int32_t uiAdjOn;       // 1 while the correction is applied
    int32_t uiLastMean;    // mean the table was built for; 255: no table yet
    int32_t uiPeriod;      // measure every this many frames (8), or every frame (0)
    int32_t uiFrameCnt;    // frames since the last measurement
};

// A new state: a non-zero flag measures the first frame and then every 8th
// one, 0 measures every frame. NULL when memory runs out.
stru_YUV_BRIGHTADJ *Yuv_BrightAdjCreate(int32_t iFlag);
// Frees the state (NULL allowed): 0.
uint32_t Yuv_BrightAdjDestroy(stru_YUV_BRIGHTADJ *pstAdj);
// Adjusts the luma plane of width x height bytes, rows stride bytes apart,
// in place. 1 without a state, without a plane or with a stride below the
// width (the plane is left alone); else 0, also when the picture is empty.
uint32_t Yuv_BrightAdjFrame(stru_YUV_BRIGHTADJ *pstAdj, uint8_t *pucLuma, uint32_t uiWidth, uint32_t uiHeight,
                            uint32_t uiStride);
