// Inside the transport module only: the media packets of stream channels,
// without the stream record around them. The send side writes packet heads
// (into a cache node's header room for live media, into a packet buffer for
// recordings); the receive side checks each packet and puts frames back
// together in a play cache. The stream layer wraps these with its record,
// its slot and its state machine.
//
// Wire (big-endian), one tunnel data message per packet:
//   u16 0x1000, u16 tunnel length (head + payload + 1), u16 class 0x1000,
//   u16 peer service id, u16 peer channel id, "$", u8 media type (0x00 video,
//   0x20 audio), u16 media length (bytes from offset 14 to the payload's end),
//   u8 flags, u8 reserved (written 0), u16 sequence number,
//   first fragment only: u32 frame length, u32 timestamp, kind 2 also u32 day
//   word; then the payload and "#".
// A packet is a first fragment when its flag 0x40 is clear, on both sides.
// End markers of a recording are 16 bytes: the first 12 as above with tunnel
// length 16 and media length 1, then the flags (1 complete, 0 error) and "#".
//
// Threads: the send records (stru_TRAS_MEDIA_TX, stru_TRAS_LIVE_TX,
// stru_TRAS_FILE_TX and its file record) are used by the send thread only; a
// receive record (stru_TRAS_MEDIA_RX) is written by the receive thread only,
// except for the fields other threads read, which are atomics (the I-frame
// mark, the end report, the byte counter). Nodes are written only in their
// header room, packet start and trailer byte, as the stream caches allow for
// the transport's send thread. Nothing here allocates or takes a lock of its
// own; the records belong to the stream that embeds them, and the nodes,
// caches, readers and play caches they name to their modules.
#pragma once

#include <atomic>
#include <cstdint>

#include "cos_list.h"
#include "medt_types.h"

struct stru_MEDT_PLAY_CACHE;

constexpr uint16_t TRAS_MEDIA_TUNNEL_TYPE = 0x1000;
constexpr uint16_t TRAS_MEDIA_CLASS = 0x1000;
constexpr uint8_t TRAS_MEDIA_MARK = '$';
constexpr uint8_t TRAS_MEDIA_TRAILER = '#';
constexpr uint8_t TRAS_MEDIA_VIDEO = 0x00;
constexpr uint8_t TRAS_MEDIA_AUDIO = 0x20;

constexpr uint8_t TRAS_MEDIA_FLAG_LAST = 0x80;      // last fragment of the frame
constexpr uint8_t TRAS_MEDIA_FLAG_FOLLOW = 0x40;    // not the frame's first fragment
constexpr uint8_t TRAS_MEDIA_FLAG_CONTINUE = 0x20;  // the NAL unit goes on in the next packet
constexpr uint8_t TRAS_MEDIA_FLAG_TYPE = 0x1F;      // NAL type of the frame
constexpr uint8_t TRAS_MEDIA_NAL_IDR = 5;

// Head sizes on the wire (from offset 0) and the media length's origin.
constexpr uint32_t TRAS_MEDIA_HEAD_FOLLOW = 18;
constexpr uint32_t TRAS_MEDIA_HEAD_FIRST = 26;      // kind-1 channel
constexpr uint32_t TRAS_MEDIA_HEAD_FIRST_DAY = 30;  // kind-2 channel: the day word too
constexpr uint32_t TRAS_MEDIA_BODY_OFF = 10;        // the "$": where receivers get the message
constexpr uint32_t TRAS_MEDIA_LEN_ORIGIN = 14;      // media length counts from here
constexpr uint32_t TRAS_MEDIA_PIECE_MAX = 1400;     // payload bytes of one packet
constexpr uint32_t TRAS_MEDIA_END_LEN = 16;

// Recording packet buffer: a private file's stored packet is read 38 bytes
// in, so the longest head fits in front of its payload.
constexpr uint32_t TRAS_FILE_PACKET_BUF = 1480;
constexpr uint32_t TRAS_FILE_PRIVATE_OFF = 38;
constexpr uint32_t TRAS_FILE_PRIVATE_MAX = 1440;    // longest stored packet
constexpr uint32_t TRAS_FILE_NALU_MAX = 32;

// End-of-recording report bits, as the receiver gathers them.
constexpr uint8_t TRAS_MEDIA_END_ERROR = 0x11;
constexpr uint8_t TRAS_MEDIA_END_VIDEO = 0x12;
constexpr uint8_t TRAS_MEDIA_END_AUDIO = 0x14;

// Send side of one stream: where its packets go and its sequence numbers
// (every packet counts, per media type; they wrap).
struct stru_TRAS_MEDIA_TX {
    uint16_t usPeerServiceId;
    uint16_t usPeerChannelId;
    uint8_t ucKind;          // 1 or 2: the channel kind, which decides the first head
    uint16_t usVideoSeq;
    uint16_t usAudioSeq;
};

// The fields of one packet head.
struct stru_TRAS_MEDIA_HEAD {
    uint8_t ucMediaType;     // TRAS_MEDIA_VIDEO or TRAS_MEDIA_AUDIO
    uint8_t ucFlags;
    uint16_t usSeq;
    uint32_t uiFrameLen;     // first fragment only
    uint32_t uiTimeStamp;    // first fragment only
    uint32_t uiTimeDay;      // first fragment on kind 2 only
};

// Recording reader state: one stream's recording, packed packet by packet
// into aucPacket. Cleared when taken; the stream layer owns the reader.
enum EN_TRAS_FILE_STATE : uint8_t {
    EN_TRAS_FILE_STATE_READ = 0,      // read the next frame
    EN_TRAS_FILE_STATE_PACKING = 1,   // frame being packed
    EN_TRAS_FILE_STATE_END = 2,       // end of recording
    EN_TRAS_FILE_STATE_ERROR = 3,     // read error
    EN_TRAS_FILE_STATE_FINISHED = 4,  // markers built
};

// One stored packet of a private record file as the reader gives it; the
// frame fields are asked of the reader for whole and first packets only.
struct stru_TRAS_PRIVATE_PACKET {
    uint32_t uiDataOff;      // payload start within the stored packet
    uint32_t uiDataLen;      // payload bytes
    uint8_t ucPosType;       // 0 whole frame, 1 first, 2 middle, 3 last fragment
    uint8_t ucNaluEnd;       // for packing: the NAL unit ends in this packet (the next does not continue it)
    uint8_t ucDesChanged;    // one-shot: the description changed at this frame
    uint8_t ucKeyFrame;
    uint32_t uiFrameLen;
    uint32_t uiTimeDay;
    uint32_t uiTimeStamp;
    uint8_t ucKind;          // 1 video, else audio
    uint8_t ucNalStart;      // the file's mark: the packet begins a NAL unit
};

// One stored packet of a private file read ahead of the packet being sent:
// the file marks a packet that continues a NAL unit, the wire marks the
// packet after which the unit goes on, so the next packet decides.
struct stru_TRAS_PRIVATE_AHEAD {
    int32_t iLen;            // bytes held; 0 none; -1 or -2: the reader's error or end, met reading ahead
    stru_TRAS_PRIVATE_PACKET stPkt;  // its description
    uint8_t aucData[TRAS_FILE_PRIVATE_MAX];
};

struct stru_TRAS_FILE_HANDLE {
    uint32_t uiReaderId;     // the local record reader's id, 0 none
    uint8_t ucReading;       // the reader is open for a stream (0 in the pool)
    uint8_t ucFileType;      // TRAS_STREAM_FILE_MP4 or TRAS_STREAM_FILE_PRIVATE
    uint32_t uiCamId;
    uint32_t uiNaluNum;
    uint32_t auiNaluLen[TRAS_FILE_NALU_MAX];
    uint32_t uiFrameLen;
    uint32_t uiTimeStamp;
    uint32_t uiTimeDay;
    uint32_t uiFrameStart;
    uint8_t ucMediaKind;     // 1 video, otherwise audio
    uint8_t ucKeyFrame;
    uint8_t enFileState;     // EN_TRAS_FILE_STATE
    uint8_t ucReaderKind;    // 1 private record file, 0 MP4 or outside recording
    uint8_t *pucFrame;       // the reader's frame buffer
    uint32_t uiFrameBufLen;  // its size: frames are packed only from within it
    uint32_t uiPacketOff;
    uint8_t aucPacket[TRAS_FILE_PACKET_BUF];
    uint32_t uiNaluIdx;
    uint32_t uiNaluLeft;
    uint32_t uiPacketLen;
    uint32_t uiFrameDone;
    uint32_t uiPacketLeft;
    stru_TRAS_PRIVATE_AHEAD stAhead;  // private files: the packet read ahead
    stru_COS_LIST_NODE stNode;  // the base's pool
};


// Receive side of one stream: the frame in assembly per media type and the
// play caches it goes to.
struct stru_TRAS_MEDIA_FRAME {
    uint8_t *pucBuf;         // reserved room in the play cache; NULL: no frame in assembly
    uint8_t ucIdr;
    uint32_t uiFrameLen;
    uint32_t uiTimeStamp;
    uint32_t uiTimeDay;
    uint32_t uiDone;
};

struct stru_TRAS_MEDIA_RX {
    uint8_t ucKind;          // 1 or 2
    uint8_t ucLive;          // 1: end markers do not belong here
    uint32_t uiChannelId;    // for log lines
    uint32_t uiPeerChannelId;
    stru_MEDT_PLAY_CACHE *pstVideo;
    stru_MEDT_PLAY_CACHE *pstAudio;
    std::atomic<uint8_t> ucNeedIFrame;  // set on a video loss: ask for an IDR, drop video until one
    std::atomic<uint8_t> ucEndReport;   // TRAS_MEDIA_END_* bits
    std::atomic<uint64_t> ullRecvBytes; // media bytes of accepted packets
    uint8_t ucVideoLogged;   // "Recv First ... Frame" written
    uint8_t ucAudioLogged;
    uint8_t ucDropLogged;    // reasons of dropped packets already logged
    uint32_t auiLosses[2];   // losses since the last frame got through, per media type
    stru_TRAS_MEDIA_FRAME astFrame[2];  // [0] video, [1] audio
};

// Writes bytes to the peer: the count written (may be short), 0 when it
// would block, -1 on a failure (Tras_SlotSendData's contract).
using PFUN_TRAS_MEDIA_WRITE = int32_t (*)(void *pvCtx, const uint8_t *pucData, uint32_t uiLen);

// Head size of a packet with these flags on a channel of this kind.
uint32_t TrasStream_MediaHeadLen(uint8_t ucFlags, uint8_t ucKind);
// Writes the head of a packet carrying uiPayloadLen bytes into pucOut
// (TrasStream_MediaHeadLen bytes); returns the head size.
uint32_t TrasStream_PutMediaHead(uint8_t *pucOut, const stru_TRAS_MEDIA_TX *pstTx,
                                 const stru_TRAS_MEDIA_HEAD *pstHead, uint32_t uiPayloadLen);

// Live media: writes the head of the node's packet so that it ends where the
// payload begins, the "#" behind the payload and the packet start. The
// sequence number is the current one of that media type (the caller counts
// it up when the packet is complete). Returns the packet length, 0 for a
// node whose payload does not fit its kind.
uint32_t TrasStream_PutNodeHead(const stru_TRAS_MEDIA_TX *pstTx, stru_MEDT_NODE *pstNode, uint8_t ucAudio);
// The packet a node head was written for.
inline uint8_t *TrasStream_NodePacket(stru_MEDT_NODE *pstNode) {
    return Medt_NodeHeadRoom(pstNode) + pstNode->usPacketStart;
}

// Recordings: the next packet in the file record's packet buffer, at
// uiPacketOff, uiPacketLen bytes (uiPacketLeft set to it).
// A frame of an MP4 or outside recording (file state 1): the next piece of
// at most 1400 bytes of the current NAL unit. Returns the packet length, 0
// when there is nothing to pack, or when the frame record is inconsistent
// (logged; file state 3, so the error marker goes out next).
uint32_t TrasStream_PackFileFrame(stru_TRAS_MEDIA_TX *pstTx, stru_TRAS_FILE_HANDLE *pstFile);
// A private file's stored packet, already read TRAS_FILE_PRIVATE_OFF bytes
// into the packet buffer: 1 packed, 0 packed but the description changed (the
// packet waits for the source change), -1 refused (does not fit; logged).
int32_t TrasStream_PackPrivatePacket(stru_TRAS_MEDIA_TX *pstTx, stru_TRAS_FILE_HANDLE *pstFile,
                                     const stru_TRAS_PRIVATE_PACKET *pstPkt);
// The end markers: video then audio with flags 1 (32 bytes), or one video
// marker with flags 0 on an error (16 bytes). File state 4.
uint32_t TrasStream_PackFileEnd(stru_TRAS_MEDIA_TX *pstTx, stru_TRAS_FILE_HANDLE *pstFile, uint8_t ucComplete);

// Writes what is left of the recording's packet: the bytes this call wrote
// when they completed it, else 0 - while a short write leaves bytes, on would-block
// (*pucBlocked set) and on a failure (the bytes stay pending; the slot's own
// failure handling closes the slot).
int32_t TrasStream_WriteFilePacket(stru_TRAS_FILE_HANDLE *pstFile, PFUN_TRAS_MEDIA_WRITE pfunWrite, void *pvCtx,
                                   uint8_t *pucBlocked);

// What a recording is read from: the local record reader's calls for the
// stream's reader, as the stream layer binds them.
struct stru_TRAS_FILE_READER {
    // MP4 and outside recordings: the next frame into the file record
    // (pucFrame, uiFrameBufLen, uiNaluNum, auiNaluLen, ucMediaKind,
    // uiTimeStamp, uiFrameStart, ucKeyFrame); 0, or non-zero on a read error.
    int32_t (*pfunReadFrame)(void *pvCtx, stru_TRAS_FILE_HANDLE *pstFile);
    // Private record files: the next stored packet into pucBuf (room for
    // uiSize bytes) with its description in *pstPkt (all but ucNaluEnd, which
    // the send step finds from the packet after it): its length, 0 when
    // there is none for now, -1 on a read error, -2 at the end of the file.
    int32_t (*pfunReadPrivate)(void *pvCtx, stru_TRAS_FILE_HANDLE *pstFile, uint8_t *pucBuf, uint32_t uiSize,
                               stru_TRAS_PRIVATE_PACKET *pstPkt);
    void *pvCtx;
};

// A recording's send side: packets built from the reader and written.
struct stru_TRAS_FILE_TX {
    stru_TRAS_MEDIA_TX stTx;
    stru_TRAS_FILE_HANDLE *pstFile;
    uint8_t ucBlocked;    // out: the last write would have blocked
    uint8_t ucSrcChange;  // out: a description change holds the packet built (caller clears)
    uint8_t ucClose;      // out: the reader failed; the stream is to close
    uint8_t ucLogged;     // "Send First ... Frame" written
    uint32_t uiChannelId; // for log lines
    uint32_t uiPeerChannelId;
    uint64_t ullSentBytes;
};

// One send step of a recording: builds the next packet when none is pending
// (the next piece of the frame, the next stored packet, or the end markers
// once the recording ends or fails) and writes what is pending. Returns the
// bytes of the write that completed a packet, 0 otherwise, -1 when the
// reader failed or gave an empty frame. Nothing once the markers are out.
int32_t TrasStream_FileSendStep(stru_TRAS_FILE_TX *pstFileTx, const stru_TRAS_FILE_READER *pstReader,
                                PFUN_TRAS_MEDIA_WRITE pfunWrite, void *pvCtx);

// ---------------------------------------------------------- live sending
// Live packets go out straight from the cache nodes, at most one audio and
// one video packet in flight, each held as its node plus the bytes written
// (the node stays the read handle's current one until it is released).

struct stru_MEDT_VREAD_HANDLE;
struct stru_MEDT_AREAD_HANDLE;

struct stru_TRAS_LIVE_PACKET {
    stru_MEDT_NODE *pstNode;  // NULL: nothing in flight
    uint32_t uiLen;           // the whole packet
    uint32_t uiSent;          // bytes of it written
};

struct stru_TRAS_LIVE_TX {
    stru_TRAS_MEDIA_TX stTx;
    stru_MEDT_VREAD_HANDLE *hVRead;  // either may be NULL: that media type is not sent
    stru_MEDT_AREAD_HANDLE *hARead;
    stru_TRAS_LIVE_PACKET stAudio;
    stru_TRAS_LIVE_PACKET stVideo;
    // A read handle the stream replaced while its packet was partly written:
    // kept (and still hVRead/hARead here) until that packet is finished, so
    // the slot's byte stream is never cut inside a message.
    stru_MEDT_VREAD_HANDLE *hVParked;
    stru_MEDT_AREAD_HANDLE *hAParked;
    uint8_t ucJumpIFrame;    // in/out: move video to the cache's last key frame before its next node
    uint8_t ucSrcChange;     // out: a node carried a description change; its packet waits (caller clears)
    uint8_t ucBlocked;       // out: a write would have blocked in the last pass
    uint8_t ucAudioLogged;   // "Send First ... Frame" written
    uint8_t ucVideoLogged;
    uint32_t uiChannelId;    // for log lines
    uint32_t uiPeerChannelId;
    uint64_t ullSentBytes;   // media bytes of packets written whole
};

// One send pass: a packet in flight is continued first (audio, else video)
// and the pass ends there; otherwise one new audio and one new video packet
// are started. Returns the bytes this pass wrote of the packets it
// completed, else 0. The caller skips the pass while a source change is pending.
int32_t TrasStream_LiveSendPass(stru_TRAS_LIVE_TX *pstLive, PFUN_TRAS_MEDIA_WRITE pfunWrite, void *pvCtx);
// A slot switch: packets in flight are dropped (their nodes released) and
// video restarts at the last key frame on the new slot.
void TrasStream_LiveDropPending(stru_TRAS_LIVE_TX *pstLive);
// 1 when no live packet is partly written.
inline uint32_t TrasStream_LiveSendFinished(const stru_TRAS_LIVE_TX *pstLive) {
    return pstLive->stAudio.pstNode == nullptr && pstLive->stVideo.pstNode == nullptr ? 1 : 0;
}

// ---------------------------------------------------------- receive side
// Receive side. pucMsg is the message from the "$" to the byte before the
// "#" (as the channel layer hands it over). 0 consumed, 1 hold the message
// and offer it again (play cache full for now), -1 consumed with a loss.
int32_t TrasStream_ParseMedia(stru_TRAS_MEDIA_RX *pstRx, const uint8_t *pucMsg, uint32_t uiLen);
// Sets a receive record up for a stream (caches may be NULL: that media
// type is dropped). Frames in assembly must have been given up first.
void TrasStream_InitMediaRx(stru_TRAS_MEDIA_RX *pstRx, uint8_t ucKind, uint8_t ucLive, uint32_t uiChannelId,
                            uint32_t uiPeerChannelId, stru_MEDT_PLAY_CACHE *pstVideo, stru_MEDT_PLAY_CACHE *pstAudio);
// Gives up frames in assembly (a stream closing or its caches changing).
void TrasStream_ResetMediaRx(stru_TRAS_MEDIA_RX *pstRx);
