// Media types shared by every module that touches the stream caches: the
// numeric media type codes, the media description struct_MEDT_AV_DES, and the
// node and piece layout of the video and audio stream caches.
//
// A cache node is written completely by the one writer of its channel before
// it is published (release store of the previous tail's next, then the tail).
// After that readers write nothing in it but their own hold byte, the
// parameter-changed flag and - on the transport's single send thread only -
// the header room, the packet start and the trailer byte. Nodes belong to the
// frame pool of their channel (medf_pool.h); nobody else frees them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- type codes
constexpr uint32_t MEDT_VIDEO_H264 = 10100;       // live encoders; readers are told 10101
constexpr uint32_t MEDT_VIDEO_H264_NALU = 10101;  // H.264 packed NAL by NAL
constexpr uint32_t MEDT_VIDEO_SECOND = 19010;     // second compressed type, whole frames
constexpr uint32_t MEDT_VIDEO_MAX = 19999;        // write channels accept 1..19999
constexpr uint32_t MEDT_RAW_MIN = 20000;
constexpr uint32_t MEDT_RAW_MAX = 21200;
constexpr uint32_t MEDT_RAW_I420_MIN = 21000;     // 4:2:0, w*h*3/2 bytes
constexpr uint32_t MEDT_RAW_I420_MAX = 21122;
constexpr uint32_t MEDT_RAW_YUV = 21100;          // the raw type the object interface opens
constexpr uint32_t MEDT_RAW_422_MIN = 21200;      // w*h*2 bytes
constexpr uint32_t MEDT_RAW_422_MAX = 21211;
constexpr uint32_t MEDT_AUDIO_MIN = 40000;
constexpr uint32_t MEDT_AUDIO_MAX = 49999;
constexpr uint32_t MEDT_AUDIO_AAC = 40100;        // AAC 40100..40109
constexpr uint32_t MEDT_AUDIO_AAC_MAX = 40109;
constexpr uint32_t MEDT_AUDIO_G711 = 40200;       // G.711 40200..40202
constexpr uint32_t MEDT_AUDIO_G711A = 40201;
constexpr uint32_t MEDT_AUDIO_G711U = 40202;
constexpr uint32_t MEDT_AUDIO_OTHER = 52000;

inline constexpr bool Medt_IsH264Type(uint32_t uiType) {
    return uiType == MEDT_VIDEO_H264 || uiType == MEDT_VIDEO_H264_NALU;
}
inline constexpr bool Medt_IsAudioType(uint32_t uiType) {
    return uiType >= MEDT_AUDIO_MIN && uiType <= MEDT_AUDIO_MAX;
}
inline constexpr bool Medt_IsG711Type(uint32_t uiType) {
    return uiType >= MEDT_AUDIO_G711 && uiType <= MEDT_AUDIO_G711U;
}

// ---------------------------------------------------------- media description
struct struct_MEDT_VIDEO_DES {
    uint32_t uiVideoType;
    uint32_t uiWidth;
    uint32_t uiHeight;
};
struct struct_MEDT_AUDIO_DES {
    uint32_t uiAudioType;
    uint32_t uiSampleRate;
    uint32_t uiChannel;
    uint32_t uiDepth;        // bits per sample
};
struct struct_MEDT_AV_DES {
    struct_MEDT_VIDEO_DES stVideoDes;
    struct_MEDT_AUDIO_DES stAudioDes;
};
static_assert(sizeof(struct_MEDT_AV_DES) == 7 * sizeof(uint32_t));

// ------------------------------------------------------------- node layout
constexpr uint32_t MEDT_NODE_HEADROOM = 36;       // transport packet heads go here
constexpr uint32_t MEDT_VNODE_PAYLOAD = 1400;
constexpr uint32_t MEDT_ANODE_PAYLOAD = 320;
constexpr uint32_t MEDT_MAX_READERS = 32;         // hold bytes per node
constexpr uint8_t MEDT_VNODE_MAGIC = '$';
constexpr uint8_t MEDT_ANODE_MAGIC = '%';
constexpr uint8_t MEDT_NODE_TRAILER = '#';        // written by the transport after the payload

// Frame flags: type in the high nibble (1 = I-frame), low bits first/last node.
constexpr uint8_t MEDT_FRAME_FIRST = 0x02;
constexpr uint8_t MEDT_FRAME_LAST = 0x01;
constexpr uint8_t MEDT_FRAME_TYPE_I = 1;
inline constexpr uint8_t Medt_FrameType(uint8_t ucFrameFlag) { return ucFrameFlag >> 4; }

// Packet flags byte of a piece.
constexpr uint8_t MEDT_PKT_LAST = 0x80;           // last node of the frame
constexpr uint8_t MEDT_PKT_FOLLOW = 0x40;         // not the frame's first node
constexpr uint8_t MEDT_PKT_CONTINUE = 0x20;       // the unit goes on in the next node
constexpr uint8_t MEDT_PKT_IFRAME = 0x05;         // low five bits on every I-frame node
constexpr uint8_t MEDT_PKT_TYPE_MASK = 0x1F;

// Names other modules use for these fields: "two flag bytes, both non-zero
// when the piece begins a NAL unit" = ucNalFlag and ucStartCode; "frame
// length" = the first node's uiFrameLen; "description-change mark" =
// ucParamChg; "header offset" = usPacketStart; the packet flags' low five
// bits are 5 on every node of an I-frame, else 0.
//
// One piece of a frame as the caches hand it out. The writer fills every
// field, including the link to the next piece of the same frame, before the
// node is published; the last piece of a frame has pstNext NULL.
struct stru_MEDT_AVFRAME {
    uint8_t ucStartCode;                  // 1 on a NAL unit's first piece (starts with 00 00 00 01)
    uint8_t ucNalFlag;                    // 1 when written by NAL packing
    std::atomic<uint8_t> ucParamChg;      // set by a reader: parameter set changed here
    uint8_t ucPacketFlag;                 // MEDT_PKT_* bits
    uint32_t uiNalSize;                   // unit length + 4 on a unit's first piece (32-bit: big IDR slices)
    uint16_t usLen;                       // payload bytes
    uint8_t *pucData;                     // payload; header room right before, trailer byte right after
    stru_MEDT_AVFRAME *pstNext;           // next piece of the frame, NULL on the last
};

// Fields common to video and audio nodes; the header room and the payload
// follow directly in stru_MEDT_VNODE / stru_MEDT_ANODE.
struct stru_MEDT_NODE {
    std::atomic<uint8_t> ucMagic;         // '$' / '%' while in a cache, 0 on a free list
    uint8_t ucFrameFlag;                  // type << 4 | FIRST | LAST
    uint16_t usNodeLeft;                  // nodes left in the frame, counting this one
    uint32_t uiFrameLen;                  // frame bytes left, counting this node
    uint32_t uiTimeStamp;                 // ms since local midnight
    uint32_t uiDayBase;                   // epoch seconds of that midnight
    uint16_t usSeq;                       // wraps 65535 -> 0
    uint16_t usHeadRoom;                  // MEDT_NODE_HEADROOM, from the pool
    uint8_t ucParamIdx;                   // parameter set the frame was written with
    uint16_t usPacketStart;               // transport: where its head begins in the room
    std::atomic<uint8_t> aucUsed[MEDT_MAX_READERS];  // hold byte per reader index
    std::atomic<stru_MEDT_NODE *> pstNext;           // next node of the list or side chain
    stru_MEDT_NODE *pstFirst;             // first node of this node's frame
    stru_MEDT_AVFRAME stFrame;
};

struct stru_MEDT_VNODE : stru_MEDT_NODE {
    uint8_t aucHeadRoom[MEDT_NODE_HEADROOM];
    uint8_t aucData[MEDT_VNODE_PAYLOAD];
    uint8_t ucTrailer;                    // room for the '#' after a full payload
};

struct stru_MEDT_ANODE : stru_MEDT_NODE {
    uint8_t aucHeadRoom[MEDT_NODE_HEADROOM];
    uint8_t aucData[MEDT_ANODE_PAYLOAD];
    uint8_t ucTrailer;
};

// No gap between the common fields, the header room and the payload.
static_assert(sizeof(stru_MEDT_NODE) % alignof(stru_MEDT_NODE) == 0);
static_assert(sizeof(stru_MEDT_VNODE) ==
              (sizeof(stru_MEDT_NODE) + MEDT_NODE_HEADROOM + MEDT_VNODE_PAYLOAD + 1 + 7) / 8 * 8);
static_assert(sizeof(stru_MEDT_ANODE) ==
              (sizeof(stru_MEDT_NODE) + MEDT_NODE_HEADROOM + MEDT_ANODE_PAYLOAD + 1 + 7) / 8 * 8);

// Header room of a node: the bytes directly before the payload.
inline uint8_t *Medt_NodeHeadRoom(stru_MEDT_NODE *pstNode) {
    return pstNode->stFrame.pucData - MEDT_NODE_HEADROOM;
}
// The node that carries a piece.
inline stru_MEDT_NODE *Medt_PieceNode(stru_MEDT_AVFRAME *pstFrame) {
    return reinterpret_cast<stru_MEDT_NODE *>(reinterpret_cast<uint8_t *>(pstFrame) -
                                              offsetof(stru_MEDT_NODE, stFrame));
}
