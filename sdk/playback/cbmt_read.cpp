// The data path of a cloud media transfer, on the player thread: planning
// each read of the event's bytes (local runs from the data file, else one
// ranged GET of at most CBMT_READ_CAP bytes), receiving data and index
// answers, writing received bytes into the local data file, and cutting the
// bytes into '$'-framed RTP packets from which H.264 access units (Annex B)
// and audio frames are handed to the player.
//
// Everything read here comes from a storage server or a cache file: every
// length is checked against the packet or buffer it indexes; a bad packet is
// skipped or breaks its frame, never read past. The frame assembly's two
// buffers belong to the context and stay across its reuses.
//
// The receive halves (Cbmt_Cloud_DataFeed, Cbmt_Cloud_IndexFeed) take bytes
// as they arrive so that tests and the fuzz entry drive them without a
// connection.
#include <algorithm>
#include <cstring>

#include "cbmt_int.h"
#include "cos_file.h"
#include "cos_inet.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "cos_types.h"
#include "fuzz/cbmt_fuzz.h"
#include "itrd_ssl.h"

// Closes the data read: cache written out, connection closed, position advanced.
static void CloseRead(stru_CBMT_CLOUD_CTXT *pstCtxt);
// The receive-independent halves of the two receivers: bytes of a data or
// index GET's answer as they arrive. Data: as Cbmt_Cloud_RecvData, 1 when
// the read is to be closed (done, bad head, analysis end or failure), else 0,
// with -1 for a bad head. Index: bytes used, -1 for a bad head or block.
static int32_t DataFeed(stru_CBMT_CLOUD_CTXT *pstCtxt, const uint8_t *pucData, uint32_t uiLen, uint32_t *pbClose);

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr uint8_t kNalIdr = 5;
constexpr uint8_t kNalFuA = 28;
constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;
constexpr uint8_t kChVideo = 0;
constexpr uint8_t kChAudio = 2;
constexpr uint8_t kCached = 0xFF;
constexpr uint32_t kRtpHead = 12;
constexpr uint32_t kIndexHead = 8;
constexpr uint32_t kIndexEntry = 8;
constexpr uint64_t kStatusCid = ~0ULL;  // status reports carry CID -1

uint32_t Be16(const uint8_t *p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }
uint32_t Be32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void Append(stru_CBMT_FRAME_ASM *f, const void *pv, uint32_t n) {
    memcpy(f->pucVideo + f->uiVideoLen, pv, n);
    f->uiVideoLen += n;
}

// The head's status code (the number at offset 9): 0 when there is none.
uint32_t HeadStatus(const char *head, uint32_t len) {
    if (len < 12) return 0;
    uint32_t v = 0;
    for (uint32_t i = 9; i < 12; ++i) {
        if (head[i] < '0' || head[i] > '9') return 0;
        v = v * 10 + static_cast<uint32_t>(head[i] - '0');
    }
    return v;
}

// Appends bytes to an HTTP head buffer. The bytes of data behind the blank
// line in *puiBody (offset into data), or CBMT_HEAD_BUF when the head is not
// complete yet; -1 when the head outgrows its buffer.
int32_t CollectHead(char *head, uint32_t *puiHeadLen, const uint8_t *data, uint32_t len, uint32_t *puiBody) {
    const uint32_t old = *puiHeadLen;
    const uint32_t take = std::min(len, CBMT_HEAD_BUF - 1 - old);
    memcpy(head + old, data, take);
    *puiHeadLen = old + take;
    head[*puiHeadLen] = '\0';
    // The blank line may straddle the join with earlier bytes.
    const uint32_t from = old > 3 ? old - 3 : 0;
    for (uint32_t i = from; i + 4 <= *puiHeadLen; ++i) {
        if (memcmp(head + i, "\r\n\r\n", 4) == 0) {
            *puiBody = i + 4 - old;
            *puiHeadLen = i + 4;
            return 0;
        }
    }
    if (take < len || *puiHeadLen >= CBMT_HEAD_BUF - 1) return -1;
    *puiBody = CBMT_HEAD_BUF;
    return 0;
}

}  // namespace

void Cbmt_Cloud_Status(stru_CBMT_CLOUD_CTXT *c, uint32_t uiState, uint32_t uiCode) {
    if (c->pfunStatus != nullptr) c->pfunStatus(kStatusCid, c->uiUserValue, uiState, uiCode);
}

void Cbmt_Cloud_CloseConn(stru_ITRD_SSL_CONN **ppstConn, COS_SOCKET *piSock) {
    if (*ppstConn != nullptr) {
        iTrd_Ssl_Free(*ppstConn);
        *ppstConn = nullptr;
    }
    if (*piSock != COS_INVALID_SOCKET) {
        Cos_SocketClose(*piSock);
        *piSock = COS_INVALID_SOCKET;
    }
}

uint32_t Cbmt_Cloud_CountBlocks(const stru_CBMT_CLOUD_CTXT *c, uint32_t uiPos, uint32_t bCached) {
    const uint64_t total = static_cast<uint64_t>(c->uiBlockCount);
    uint64_t b = uiPos / CBMT_BLOCK;
    // A cache marked for deletion holds nothing usable.
    const bool usable = c->pucDataFlag != nullptr && c->hFileData != nullptr && c->ucDeleteLocal == 0;
    uint32_t n = 0;
    for (; b < total; ++b, ++n) {
        const bool cached = usable && c->pucDataFlag[b] == kCached;
        if (cached != (bCached != 0)) break;
    }
    return n;
}

// ------------------------------------------------------------ video and audio

void Cbmt_Cloud_FrameReset(stru_CBMT_FRAME_ASM *f) {
    f->ucFrameOk = 1;
    f->ucKey = 0;
    f->uiVideoLen = 0;
    f->uiNalCount = 0;
    f->ucInFu = 0;
}

uint32_t Cbmt_Cloud_RtpPayloadOffset(const uint8_t *p, uint32_t uiLen, uint32_t *puiEnd) {
    if (p == nullptr || uiLen <= kRtpHead || (p[0] >> 6) != 2) return 0;
    uint32_t off = kRtpHead + 4 * (p[0] & 0x0Fu);  // CSRC list
    if ((p[0] & 0x10u) != 0) {                      // header extension: 4-byte head, then 32-bit words
        if (off + 4 > uiLen) return 0;
        off += 4 + 4 * Be16(p + off + 2);
    }
    uint32_t end = uiLen;
    if ((p[0] & 0x20u) != 0) {  // padding: its count in the last byte
        const uint32_t pad = p[uiLen - 1];
        if (pad == 0 || pad > uiLen) return 0;
        end = uiLen - pad;
    }
    if (off >= end) return 0;
    if (puiEnd != nullptr) *puiEnd = end;
    return off;
}

int32_t Cbmt_Cloud_AnalysisRtpH264(stru_CBMT_FRAME_ASM *f, const uint8_t *p, uint32_t uiLen) {
    if (f == nullptr || p == nullptr || uiLen < 2) return 0;
    if (f->pucVideo == nullptr) {
        f->pucVideo = static_cast<uint8_t *>(COS_MALLOC(CBMT_VIDEO_CAP));
        f->uiVideoCap = CBMT_VIDEO_CAP;
        if (f->pucVideo == nullptr) f->ucFrameOk = 0;
    }
    uint32_t end = 0;
    const uint32_t off = Cbmt_Cloud_RtpPayloadOffset(p, uiLen, &end);
    if (f->ucFrameOk != 0 && f->pucVideo != nullptr && off != 0 &&
        static_cast<uint64_t>(f->uiVideoLen) + uiLen < f->uiVideoCap) {
        const uint8_t seq = p[3];
        if (seq != f->ucExpectSeq) {
            if (f->uiVideoLen != 0) COS_LOG_INFO(CBMT_LOGSTR, "INFO miss frame%d", static_cast<int>(f->uiVideoLen));
            Cbmt_Cloud_FrameReset(f);
        }
        f->ucExpectSeq = static_cast<uint8_t>(seq + 1);
        const uint8_t nal = p[off];
        const uint8_t type = nal & 0x1F;
        if (type == kNalFuA) {
            // Indicator and FU header, then the fragment: an FU-A shorter
            // than that carries nothing to place.
            const uint8_t fu = end - off >= 2 ? p[off + 1] : 0;
            if (end - off < 2) {
                f->ucFrameOk = 0;
            } else if ((fu & kFuStart) != 0) {
                if ((fu & 0x1F) == kNalIdr) f->ucKey = 1;
                // The NAL head joins the indicator's F and NRI bits to the
                // fragment's type.
                const uint8_t head = static_cast<uint8_t>((nal & 0xE0) | (fu & 0x1F));
                Append(f, kStartCode, 4);
                Append(f, &head, 1);
                Append(f, p + off + 2, end - off - 2);
                f->ucInFu = 1;
            } else if (f->ucInFu != 0) {
                Append(f, p + off + 2, end - off - 2);
            } else {
                f->ucFrameOk = 0;  // a fragment whose start was lost
            }
            if (f->ucFrameOk != 0 && (fu & kFuEnd) != 0) {
                ++f->uiNalCount;
                f->ucInFu = 0;
            }
        } else if (type >= 1 && type <= 23 && f->ucInFu == 0) {
            if (type == kNalIdr) f->ucKey = 1;
            Append(f, kStartCode, 4);
            Append(f, p + off, end - off);
            ++f->uiNalCount;
        } else {
            f->ucFrameOk = 0;  // aggregation and reserved types are not written by the uploader
        }
    } else {
        f->ucFrameOk = 0;
    }
    if (f->uiNalCount > CBMT_NAL_MAX) f->ucFrameOk = 0;
    if ((p[1] & 0x80) != 0) {
        if (f->ucFrameOk != 0 && f->ucInFu == 0) {
            f->uiVideoTS = uiLen >= 8 ? Be32(p + 4) : f->uiVideoTS;
            return -1;
        }
        f->ucFrameOk = 0;
        return 1;
    }
    return 0;
}

uint32_t Cbmt_Cloud_AnalysisAudio(stru_CBMT_FRAME_ASM *f, const uint8_t *p, uint32_t uiLen) {
    if (f == nullptr || p == nullptr) return 0;
    if (f->pucAudio == nullptr) {
        f->pucAudio = static_cast<uint8_t *>(COS_MALLOC(CBMT_AUDIO_CAP));
        f->uiAudioCap = CBMT_AUDIO_CAP;
        if (f->pucAudio == nullptr) return 0;
    }
    uint32_t end = 0;
    const uint32_t off = Cbmt_Cloud_RtpPayloadOffset(p, uiLen, &end);
    if (off == 0 || end - off > f->uiAudioCap) return 0;
    f->uiAudioTS = Be32(p + 4);
    memcpy(f->pucAudio, p + off, end - off);
    f->uiAudioLen = end - off;
    return 1;
}

// ------------------------------------------------------------ '$' analysis

namespace {

constexpr int32_t kLoopMore = 1;   // a packet is not complete: pos is where it starts
constexpr int32_t kLoopEnd = 0;    // the index tag
constexpr int32_t kLoopStop = -1;  // the player refused a frame
constexpr int32_t kLoopUntil = 2;  // pos reached the given mark

// The packet loop over p[*pos, total), stopping at the mark as well.
int32_t Loop(stru_CBMT_CLOUD_CTXT *c, const uint8_t *buf, uint32_t total, uint32_t *puiPos, uint32_t until) {
    uint32_t pos = *puiPos;
    int32_t iRet = kLoopMore;
    while (true) {
        if (pos >= until) {
            iRet = kLoopUntil;
            break;
        }
        if (total - pos <= 4) break;
        const uint8_t *p = buf + pos;
        const uint32_t L = Be16(p + 2);
        if (p[0] == '$' && (p[1] == kChVideo || p[1] == kChAudio) && L >= CBMT_RTP_MIN && L <= CBMT_RTP_MAX) {
            if (total - pos - 4 < L) break;  // the rest comes with the next receive
            const uint8_t *rtp = p + 4;
            pos += 4 + L;
            stru_CBMT_FRAME_ASM *f = &c->stFrame;
            if (p[1] == kChAudio) {
                if (c->uiAudioType != 0 && Cbmt_Cloud_AnalysisAudio(f, rtp, L) == 1 && c->pfunMedia != nullptr &&
                    c->pfunMedia(c->uiUserValue, 2, f->pucAudio, f->uiAudioLen, 1, f->uiAudioTS) != 0) {
                    iRet = kLoopStop;
                    break;
                }
                continue;
            }
            if (Cbmt_Cloud_AnalysisRtpH264(f, rtp, L) == 0) continue;
            // Complete (whole or broken): the bytes go to the player as they are.
            uint32_t uiAnswer = 0;
            if (f->uiVideoLen != 0 && c->pfunMedia != nullptr)
                uiAnswer = c->pfunMedia(c->uiUserValue, 1, f->pucVideo, f->uiVideoLen, f->ucKey, f->uiVideoTS);
            Cbmt_Cloud_FrameReset(f);
            if (uiAnswer != 0) {
                iRet = kLoopStop;
                break;
            }
            continue;
        }
        if (memcmp(p, "idex", 4) == 0) {
            iRet = kLoopEnd;
            break;
        }
        // Stray bytes, a bad length or another channel: on to the next
        // packet head or index tag; none: everything up to here is dropped.
        uint32_t next = pos + 1;
        while (next < total && buf[next] != '$' && buf[next] != 'i') ++next;
        pos = next;
        if (next >= total) {
            iRet = total >= until ? kLoopUntil : kLoopMore;
            break;
        }
    }
    *puiPos = pos;
    return iRet;
}

}  // namespace

// Bytes are analysed where they arrive; only an unfinished packet's bytes
// are kept in the analysis buffer, and joined with just enough of the next
// receive to finish it.
int32_t Cbmt_Cloud_AnalysisRecv(stru_CBMT_CLOUD_CTXT *c, const uint8_t *pucData, uint32_t uiLen) {
    if (c == nullptr || (pucData == nullptr && uiLen != 0)) return -1;
    if (c->uiAnalysisLen + static_cast<uint64_t>(uiLen) > CBMT_ANALYSIS_BUF) return -1;
    uint8_t *buf = c->aucAnalysis;
    uint32_t off = 0;  // where the analysis goes on in the new bytes
    int32_t r = kLoopUntil;
    if (c->uiAnalysisLen != 0) {
        const uint32_t pending = c->uiAnalysisLen;
        // A packet begun in the pending bytes ends within CBMT_RTP_MAX + 4 more.
        const uint32_t take = std::min(uiLen, CBMT_RTP_MAX + 4);
        if (take != 0) memcpy(buf + pending, pucData, take);
        const uint32_t total = pending + take;
        uint32_t pos = 0;
        r = Loop(c, buf, total, &pos, pending);
        if (r == kLoopMore) {
            c->uiAnalysisLen = total - pos;
            memmove(buf, buf + pos, c->uiAnalysisLen);
            if (take == uiLen) return 1;
            // Cannot happen (take bytes finish any packet); drop rather than overread.
            c->uiAnalysisLen = 0;
            return 1;
        }
        c->uiAnalysisLen = 0;
        off = r == kLoopUntil ? pos - pending : 0;
    }
    uint32_t pos = off;
    if (r == kLoopUntil) r = Loop(c, pucData, uiLen, &pos, UINT32_MAX);
    if (r == kLoopEnd) {
        c->ucReading = 0;
        c->uiAnalysisLen = 0;
        Cbmt_Cloud_Status(c, 9, 16);
        Cbmt_Cloud_Status(c, 9, 17);
        COS_LOG_INFO(CBMT_LOGSTR, "INFO have read to the end%d", static_cast<int>(c->uiReadPos));
        return 0;
    }
    if (r == kLoopStop) return -1;
    c->uiAnalysisLen = uiLen - pos;
    if (c->uiAnalysisLen != 0) memcpy(buf, pucData + pos, c->uiAnalysisLen);
    return 1;
}

// ------------------------------------------------------------ index

uint32_t Cbmt_Cloud_IndexConvert(stru_CBMT_CLOUD_INDEX *pstIndex, uint32_t uiCount) {
    for (uint32_t i = 0; i < uiCount; ++i) {
        uint8_t raw[kIndexEntry];
        memcpy(raw, &pstIndex[i], kIndexEntry);
        pstIndex[i].uiPlayTime = Be32(raw);
        pstIndex[i].uiPos = Be32(raw + 4);
        if (i > 0 && pstIndex[i].uiPlayTime == 0 && pstIndex[i].uiPos == 0) return i;
    }
    return uiCount;
}

namespace {

int32_t IndexFail(stru_CBMT_CLOUD_CTXT *c) {
    c->ucIndexState.store(EN_CBMT_INDEX_FAILED, std::memory_order_release);
    return -1;
}

}  // namespace

int32_t Cbmt_Cloud_IndexFeed(stru_CBMT_CLOUD_CTXT *c, const uint8_t *data, uint32_t len) {
    uint32_t used = 0;
    uint8_t st = c->ucIndexState.load(std::memory_order_acquire);
    if (st == EN_CBMT_INDEX_HEAD) {
        uint32_t body = 0;
        if (CollectHead(c->aucIndexHead, &c->uiIndexHeadLen, data, len, &body) != 0) {
            COS_LOG_ERR(CBMT_LOGSTR, "index recv error %d %d", static_cast<int>(c->uiIndexHeadLen),
                        static_cast<int>(len));
            return IndexFail(c);
        }
        if (body == CBMT_HEAD_BUF) return static_cast<int32_t>(CBMT_RECV_PIECE);
        // An error page is no index: its body is never read as one.
        const uint32_t status = HeadStatus(c->aucIndexHead, c->uiIndexHeadLen);
        if (status < 200 || status > 299) {
            COS_LOG_ERR(CBMT_LOGSTR, "index recv status %u", status);
            return IndexFail(c);
        }
        st = EN_CBMT_INDEX_BLOCK;
        c->uiIndexLen = 0;
        c->ucIndexState.store(st, std::memory_order_release);
        used = body;
        if (used == len) return static_cast<int32_t>(CBMT_RECV_PIECE);
    }
    if (st == EN_CBMT_INDEX_BLOCK) {
        const uint32_t take = std::min(len - used, kIndexHead - c->uiIndexLen);
        memcpy(c->aucIndexBlockHead + c->uiIndexLen, data + used, take);
        c->uiIndexLen += take;
        used += take;
        if (c->uiIndexLen < kIndexHead) return static_cast<int32_t>(used);
        if (memcmp(c->aucIndexBlockHead, "idex", 4) != 0) {
            COS_LOG_ERR(CBMT_LOGSTR, "index recv tag error %08x", Be32(c->aucIndexBlockHead));
            return IndexFail(c);
        }
        const uint32_t n = Be32(c->aucIndexBlockHead + 4);
        if (n == 0 || n > CBMT_INDEX_MAX) {
            COS_LOG_ERR(CBMT_LOGSTR, "index recv pstCbmtCloudViewer->uiIndexNum error %d", static_cast<int>(n));
            return IndexFail(c);
        }
        if (c->pstIndex != nullptr && c->uiIndexNum != n) {
            COS_FREE(c->pstIndex);
            c->pstIndex = nullptr;
        }
        if (c->pstIndex == nullptr) {
            c->pstIndex = static_cast<stru_CBMT_CLOUD_INDEX *>(COS_MALLOC(static_cast<size_t>(n) * kIndexEntry));
            if (c->pstIndex == nullptr) {
                COS_LOG_ERR(CBMT_LOGSTR, "index malloc error %d", static_cast<int>(n));
                return IndexFail(c);
            }
        }
        c->uiIndexNum = n;
        st = EN_CBMT_INDEX_ENTRIES;
        c->ucIndexState.store(st, std::memory_order_release);
        if (used == len) return static_cast<int32_t>(used);
    }
    if (st == EN_CBMT_INDEX_ENTRIES) {
        const uint32_t want = c->uiIndexNum * kIndexEntry;
        const uint32_t have = c->uiIndexLen - kIndexHead;
        const uint32_t take = std::min(len - used, want - have);
        memcpy(reinterpret_cast<uint8_t *>(c->pstIndex) + have, data + used, take);
        c->uiIndexLen += take;
        used += take;
        if (have + take == want) {
            COS_LOG_INFO(CBMT_LOGSTR, "INFO have get the index");
            c->uiIndexNum = Cbmt_Cloud_IndexConvert(c->pstIndex, c->uiIndexNum);
            c->ucIndexState.store(EN_CBMT_INDEX_DONE, std::memory_order_release);
        }
    }
    return static_cast<int32_t>(used);
}

int32_t Cbmt_Cloud_RecvIndex(stru_CBMT_CLOUD_CTXT *c, uint8_t *pucBuf) {
    if (c->pstIndexConn == nullptr) return 0;
    int32_t n = 0;
    if (iTrd_Ssl_Read(c->pstIndexConn, pucBuf, static_cast<int32_t>(CBMT_RECV_PIECE), &n) != 0 || n <= 0) {
        if (iTrd_Ssl_GetLastErr(c->pstIndexConn) == ITRD_SSL_ERR_WANT_READ) return 0;
        // The connection ended: a half-read entry list is asked for again,
        // anything earlier is given up. The connection is closed before the
        // state hands the context back to the block thread.
        const uint8_t st = c->ucIndexState.load(std::memory_order_acquire);
        Cbmt_Cloud_CloseConn(&c->pstIndexConn, &c->iIndexSock);
        if (st == EN_CBMT_INDEX_ENTRIES) {
            c->uiIndexHeadLen = 0;
            c->uiIndexLen = 0;
            c->ucIndexState.store(EN_CBMT_INDEX_NONE, std::memory_order_release);
        } else if (st != EN_CBMT_INDEX_DONE) {
            c->ucIndexState.store(EN_CBMT_INDEX_FAILED, std::memory_order_release);
        }
        return 0;
    }
    const int32_t iRet = Cbmt_Cloud_IndexFeed(c, pucBuf, static_cast<uint32_t>(n));
    const uint8_t st = c->ucIndexState.load(std::memory_order_acquire);
    if (iRet < 0 || st == EN_CBMT_INDEX_DONE) Cbmt_Cloud_CloseConn(&c->pstIndexConn, &c->iIndexSock);
    return iRet;
}

// ------------------------------------------------------------ data

uint32_t Cbmt_Cloud_FlushLocal(stru_CBMT_CLOUD_CTXT *c) {
    if (c->uiCacheLen == 0) return COS_OK;
    uint32_t n = c->uiCacheLen;
    const uint32_t want = n;
    if (c->hFileData == nullptr || Cos_FileWrite(c->hFileData, c->aucCache, &n) != COS_OK || n != want ||
        Cos_FileFlush(c->hFileData) != COS_OK) {
        // The cache stops here: what was not written is not marked usable.
        if (c->hFileData != nullptr) Cos_FileClose(c->hFileData);
        c->hFileData = nullptr;
        c->ucLocalCache = 0;
        c->uiCacheLen = 0;
        return COS_ERR;
    }
    c->uiCacheLen = 0;
    return COS_OK;
}

static void CloseRead(stru_CBMT_CLOUD_CTXT *c) {
    Cbmt_Cloud_FlushLocal(c);
    Cbmt_Cloud_CloseConn(&c->pstDataConn, &c->iDataSock);
    c->uiOffsetInFile += c->uiReadLen;
    c->uiReadPos += c->uiReadLen;
    c->uiReadLen = 0;
}

static int32_t DataFeed(stru_CBMT_CLOUD_CTXT *c, const uint8_t *data, uint32_t len, uint32_t *pbClose) {
    *pbClose = 0;
    const uint8_t *body = data;
    uint32_t n = len;
    if (c->ucDataHeadState.load(std::memory_order_acquire) == 1) {
        uint32_t off = 0;
        if (CollectHead(c->aucDataHead, &c->uiDataHeadLen, data, len, &off) != 0) return -1;
        if (off == CBMT_HEAD_BUF) return static_cast<int32_t>(len);
        const uint32_t status = HeadStatus(c->aucDataHead, c->uiDataHeadLen);
        if (status < 200 || status > 299) {
            COS_LOG_WARN(CBMT_LOGSTR, "data recv status %u", status);
            return -1;
        }
        c->ucDataHeadState.store(2, std::memory_order_release);
        body = data + off;
        n = len - off;
        if (n == 0) return static_cast<int32_t>(CBMT_RECV_PIECE);
    }
    // A server that sends more than the range asked for is cut at the range.
    n = std::min(n, c->uiReqLen - std::min(c->uiReqLen, c->uiReadLen));
    if (c->uiLocalReading == 0 && c->ucLocalCache != 0) {
        if (c->uiCacheLen + n > CBMT_CACHE_BUF) Cbmt_Cloud_FlushLocal(c);
        if (c->ucLocalCache != 0) {
            memcpy(c->aucCache + c->uiCacheLen, body, n);
            c->uiCacheLen += n;
            if (c->uiCacheLen > CBMT_CACHE_FLUSH) Cbmt_Cloud_FlushLocal(c);
        }
    }
    c->uiReadLen += n;
    if (c->ucLocalCache != 0 && c->uiReadLen >= static_cast<uint64_t>(c->uiSkipCount) + CBMT_BLOCK &&
        c->pucDataFlag != nullptr) {
        const uint64_t end = static_cast<uint64_t>(c->uiReadPos) + c->uiReadLen;
        const uint64_t b = end / CBMT_BLOCK - 1;
        if (b < c->uiBlockCount) c->pucDataFlag[b] = kCached;
    }
    const int32_t iAna = Cbmt_Cloud_AnalysisRecv(c, body, n);
    if (iAna == 0 && c->ucReading == 0) c->uiEndReadFrom = c->uiReadPos;
    if (iAna <= 0 || c->uiReadLen >= c->uiReqLen) *pbClose = 1;
    return static_cast<int32_t>(len);
}

int32_t Cbmt_Cloud_RecvData(stru_CBMT_CLOUD_CTXT *c, uint8_t *pucBuf) {
    if (c->pstDataConn == nullptr) return 0;
    int32_t n = 0;
    if (iTrd_Ssl_Read(c->pstDataConn, pucBuf, static_cast<int32_t>(CBMT_RECV_PIECE), &n) != 0 || n <= 0) {
        if (iTrd_Ssl_GetLastErr(c->pstDataConn) == ITRD_SSL_ERR_WANT_READ) return 0;
        CloseRead(c);
        return 0;
    }
    uint32_t bClose = 0;
    const int32_t iRet = DataFeed(c, pucBuf, static_cast<uint32_t>(n), &bClose);
    if (iRet < 0) {
        // A refused answer is asked for again from the same position.
        Cbmt_Cloud_CloseConn(&c->pstDataConn, &c->iDataSock);
        c->uiReadLen = 0;
        return -1;
    }
    if (bClose != 0) CloseRead(c);
    return iRet;
}

uint32_t Cbmt_Cloud_ReadLocal(stru_CBMT_CLOUD_CTXT *c, uint8_t *pucBuf) {
    uint32_t n = std::min(c->uiReqLen - std::min(c->uiReqLen, c->uiReadLen), CBMT_RECV_PIECE);
    if (n == 0 || c->hFileData == nullptr || Cos_FileRead(c->hFileData, pucBuf, &n) != COS_OK || n == 0) {
        c->uiLocalReading = 0;
        COS_LOG_ERR(CBMT_LOGSTR, "Read local file error %d %d %d", static_cast<int>(c->uiReadLen),
                    static_cast<int>(c->uiReqLen), 0);
        // The cache is not trusted any more: later reads go to the cloud and
        // the files are deleted when the context is freed.
        c->ucDeleteLocal = 1;
        Cbmt_Cloud_Status(c, 4, 1);
        return 0;
    }
    c->uiReadLen += n;
    const int32_t iAna = Cbmt_Cloud_AnalysisRecv(c, pucBuf, n);
    if (iAna <= 0 || c->uiReadLen >= c->uiReqLen) {
        c->uiLocalReading = 0;
        c->uiReadPos += c->uiReadLen;
        c->uiOffsetInFile += c->uiReadLen;
        c->uiReadLen = 0;
    }
    return n;
}

uint32_t Cbmt_Cloud_StartReadBlockData(stru_CBMT_CLOUD_CTXT *c) {
    if (c->ucSeek.load(std::memory_order_acquire) != 0) return 0;
    COS_LOG_INFO(CBMT_LOGSTR, "INFO have read %d", static_cast<int>(c->uiReadPos));
    const uint64_t total = static_cast<uint64_t>(c->uiFileNum) * c->uiFileSize;
    if (c->uiReadPos >= total || c->uiFileSize == 0) {
        Cbmt_Cloud_Status(c, 9, 16);
        Cbmt_Cloud_Status(c, 9, 17);
        c->ucReading = 0;
        return 0;
    }
    const uint32_t pos = c->uiReadPos;
    Cbmt_Cloud_FlushLocal(c);
    if (c->hFileData != nullptr && (pos > INT32_MAX || Cos_FileSeek(c->hFileData, EN_COS_FILE_SEEK_SET,
                                                                    static_cast<int32_t>(pos)) != COS_OK)) {
        Cos_FileClose(c->hFileData);
        c->hFileData = nullptr;
        c->ucLocalCache = 0;
    }
    const uint32_t uiCached = Cbmt_Cloud_CountBlocks(c, pos, 1);
    c->uiReadLen = 0;
    if (uiCached > 0) {
        c->uiReqLen = static_cast<uint32_t>(
            std::min<uint64_t>(c->uiReqCap, static_cast<uint64_t>(uiCached) * CBMT_BLOCK - pos % CBMT_BLOCK));
        COS_LOG_INFO(CBMT_LOGSTR, "INFO read local from %d %d", static_cast<int>(pos), static_cast<int>(c->uiReqLen));
        c->uiLocalReading = 1;
        c->uiSkipCount = 0;
        c->uiReqPending.store(0, std::memory_order_release);
        return 1;
    }
    c->uiOffsetInFile = pos % c->uiFileSize;
    c->uiFileIndex = pos / c->uiFileSize;
    const uint32_t uiMissing = Cbmt_Cloud_CountBlocks(c, pos, 0);
    const uint64_t run = static_cast<uint64_t>(uiMissing) * CBMT_BLOCK - c->uiOffsetInFile % CBMT_BLOCK;
    c->uiReqLen = static_cast<uint32_t>(
        std::min<uint64_t>(std::min<uint64_t>(c->uiReqCap, c->uiFileSize - c->uiOffsetInFile), run));
    c->uiLocalReading = 0;
    c->uiDataHeadLen = 0;
    c->ucDataHeadState.store(1, std::memory_order_release);
    COS_LOG_INFO(CBMT_LOGSTR, "INFO read cloud from %d %d", static_cast<int>(pos), static_cast<int>(c->uiReqLen));
    c->uiReqPending.store(1, std::memory_order_release);  // hands the read to the block thread
    return 1;
}

// ------------------------------------------------------------ fuzz entry

int32_t Cbmt_Cloud_FuzzOne(const uint8_t *pucData, size_t size) {
    static stru_CBMT_CLOUD_CTXT *s_ctx = new stru_CBMT_CLOUD_CTXT{};
    stru_CBMT_CLOUD_CTXT *c = s_ctx;
    if (pucData == nullptr && size != 0) return -1;
    // The first byte picks how the rest is cut into receives; the same bytes
    // then go through the index reader.
    const uint32_t piece = size == 0 ? 1 : 1 + pucData[0] % 64;
    c->uiAudioType = 1;
    c->uiAnalysisLen = 0;
    c->ucReading = 1;
    c->pfunMedia = [](uint32_t, uint32_t, const uint8_t *d, uint32_t n, uint32_t, uint32_t) -> uint32_t {
        volatile uint8_t sink = 0;
        for (uint32_t i = 0; i < n; i += 97) sink = static_cast<uint8_t>(sink ^ d[i]);  // every byte handed over is readable
        if (n != 0) sink = static_cast<uint8_t>(sink ^ d[n - 1]);
        return 0;
    };
    c->pfunStatus = nullptr;
    Cbmt_Cloud_FrameReset(&c->stFrame);
    int32_t iRet = 0;
    for (size_t off = 1; off < size; off += piece) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(piece, size - off));
        if (Cbmt_Cloud_AnalysisRecv(c, pucData + off, n) == 0) break;
        ++iRet;
    }
    c->ucIndexState.store(EN_CBMT_INDEX_BLOCK, std::memory_order_relaxed);
    c->uiIndexLen = 0;
    for (size_t off = 1; off < size; off += piece) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(piece, size - off));
        const int32_t r = Cbmt_Cloud_IndexFeed(c, pucData + off, n);
        const uint8_t st = c->ucIndexState.load(std::memory_order_relaxed);
        if (r < 0 || st == EN_CBMT_INDEX_DONE) break;
    }
    if (c->ucIndexState.load(std::memory_order_relaxed) == EN_CBMT_INDEX_DONE &&
        (c->uiIndexNum == 0 || c->uiIndexNum > CBMT_INDEX_MAX))
        return -1;
    return iRet;
}
