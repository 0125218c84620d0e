// A live source for the stream packet tests and benchmark: the clip's frames
// written into the real video and audio stream caches (camera 0, stream 0,
// microphone 0) at their pace, and read back node by node through read
// handles, as the send side takes them. The caller starts the media module
// (Cos_MemInit, Medt_Init) and stops it after this object is gone.
#pragma once

#include <functional>

#include "medt_astream.h"
#include "medt_vstream.h"
#include "tras_media_clip.h"
#include "tras_stream_pkt.h"

class TrasLiveSource {
public:
    explicit TrasLiveSource(const TrasClip &clip) : clip_(clip) {
        vch_ = Medt_VStream_OpenWriteChannel(0, 0, MEDT_VIDEO_H264);
        ach_ = Medt_AStream_OpenWriteChannel(0, MEDT_AUDIO_AAC);
        if (vch_ != nullptr) Medt_VStream_SetParameter(vch_, 640, 480, MEDT_VIDEO_H264);
        if (ach_ != nullptr) Medt_AStream_SetParameter(ach_, 48000, 1, 16, MEDT_AUDIO_AAC);
        vh_ = Medt_VStream_CreateReadHandle(0, 0, MEDT_VREAD_TYPE_LIVE);
        ah_ = Medt_AStream_CreateReadHandle(0, 0);
    }
    ~TrasLiveSource() {
        if (vh_ != nullptr) Medt_VStream_DeleteReadHandle(vh_);
        if (ah_ != nullptr) Medt_AStream_DeleteReadHandle(ah_);
        if (vch_ != nullptr) Medt_VStream_CloseWriteChannel(vch_);
        if (ach_ != nullptr) Medt_AStream_CloseWriteChannel(ach_);
    }
    TrasLiveSource(const TrasLiveSource &) = delete;
    TrasLiveSource &operator=(const TrasLiveSource &) = delete;

    bool ok() const { return vch_ != nullptr && ach_ != nullptr && vh_ != nullptr && ah_ != nullptr; }

    // Writes video frame v (looping over the clip) and the audio frames up
    // to its time; false when a cache refused a frame.
    bool Write(size_t v) {
        const TrasClipFrame &f = clip_.video[v % clip_.video.size()];
        std::vector<uint8_t> data = f.data;
        if (Medt_VStream_WriteBitStream(vch_, MEDT_SRC_APP, data.data(), static_cast<uint32_t>(data.size()),
                                        static_cast<uint32_t>(40 * v), f.idr ? 1 : 0) != 0) {
            return false;
        }
        for (; audio_ * 1024 * 25 <= v * 48000; ++audio_) {
            std::vector<uint8_t> a = clip_.audio[audio_ % clip_.audio.size()].data;
            if (Medt_AStream_WriteBitStream(ach_, a.data(), static_cast<uint32_t>(a.size()), 0) != 0) return false;
        }
        return true;
    }
    // Hands every node that is ready to fn (node, audio flag), releasing each
    // after; audio first, as the send pass takes them. Returns the count.
    size_t Drain(const std::function<void(stru_MEDT_NODE *, uint8_t)> &fn) {
        size_t n = 0;
        while (stru_MEDT_ANODE *a = Medt_Aread_GetNewData(ah_)) {
            fn(a, 1);
            Medt_Aread_SetNodeUsedFlag(ah_);
            ++n;
        }
        while (stru_MEDT_VNODE *v = Medt_Vread_GetOneNode(vh_)) {
            fn(v, 0);
            Medt_Vread_SetNodeUsedFlag(vh_);
            ++n;
        }
        return n;
    }
    size_t AudioWritten() const { return audio_; }
    // A live send record over this source's read handles.
    stru_TRAS_LIVE_TX Tx(uint8_t kind = 2) const {
        stru_TRAS_LIVE_TX live{};
        live.stTx = {11, 3, kind, 0, 0};
        live.hVRead = vh_;
        live.hARead = ah_;
        return live;
    }
    stru_MEDT_VWRITE_CHANNEL *video() const { return vch_; }
    stru_MEDT_VREAD_HANDLE *videoReader() const { return vh_; }
    stru_MEDT_AREAD_HANDLE *audioReader() const { return ah_; }

private:
    const TrasClip &clip_;
    stru_MEDT_VWRITE_CHANNEL *vch_ = nullptr;
    stru_MEDT_AWRITE_CHANNEL *ach_ = nullptr;
    stru_MEDT_VREAD_HANDLE *vh_ = nullptr;
    stru_MEDT_AREAD_HANDLE *ah_ = nullptr;
    size_t audio_ = 0;
};
