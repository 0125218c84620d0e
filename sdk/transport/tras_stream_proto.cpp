// The stream control protocol: short text messages, one per stream data
// message of a stream channel, behind a 4-byte head ('$', protocol id,
// big-endian text length). Coders build them for the state machine;
// TrasStream_ParseProtocal routes a received one to its decoder.
//
// Coders run on the flow thread (and in tests), decoders on the receive
// thread; both under the peer's hChannelMutex, so the sequence counter has
// one writer at a time. Decoders never trust the peer: each works on a
// NUL-ended copy of the text bounded by the received length, reads numbers
// with a clamped decimal conversion, and checks every description before it
// makes a play cache from it.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cos_log.h"
#include "medt_astream.h"
#include "medt_playcache.h"
#include "medt_vstream.h"
#include "mefc_lcr.h"
#include "tras_channel_int.h"
#include "tras_int.h"
#include "tras_stream.h"
#include "tras_wire.h"

namespace {

constexpr const char *kVer = " QUELMO1.0\r\n";

// Play-cache sizes a peer may ask for; anything else fails the decoding.
constexpr uint32_t kDimMin = 16;
constexpr uint32_t kDimMax = 8192;
constexpr uint32_t kRateMin = 8000;
constexpr uint32_t kRateMax = 192000;
constexpr uint32_t kChanMin = 1;
constexpr uint32_t kChanMax = 8;
constexpr uint32_t kDepthMin = 8;
constexpr uint32_t kDepthMax = 32;

constexpr uint32_t kStatusOk = 200;
constexpr uint32_t kStatusRefused = 401;
constexpr uint32_t kStatusNoFile = 402;
constexpr uint32_t kStatusFail = 400;
constexpr uint32_t kChgResAnswerSearchFrom = 16;  // the answer's descriptions follow its name

// ------------------------------------------------------------------ coders

// Appends formatted text to a message under construction; the first
// overflow sticks.
class Text {
public:
    Text(uint8_t *buf, uint32_t room) : m_buf(buf), m_room(room) {}
    void Add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (!m_ok) return;
        va_list ap;
        va_start(ap, fmt);
        char *dst = reinterpret_cast<char *>(m_buf + TRAS_STREAM_HEAD_LEN + m_len);
        const uint32_t left = m_room - m_len;
        const int n = vsnprintf(dst, left, fmt, ap);
        va_end(ap);
        // A text that reaches the last byte of the room counts as cut.
        if (n < 0 || static_cast<uint32_t>(n) + 1 >= left) {
            m_ok = false;
            return;
        }
        m_len += static_cast<uint32_t>(n);
    }
    const char *Str() const { return reinterpret_cast<const char *>(m_buf + TRAS_STREAM_HEAD_LEN); }
    // Writes the head: 0 and the whole length, or 1 with the log line.
    uint32_t Finish(uint8_t id, uint32_t *len, const char *fn) {
        if (!m_ok) {
            m_buf[TRAS_STREAM_HEAD_LEN + m_len] = '\0';
            Cos_LogPrintf(fn, __LINE__, TRAS_LOGSTR, EN_COS_LOG_LVL_ERR, "Packet length is too short. %s %d", Str(),
                          static_cast<int>(m_room));
            return COS_ERR;
        }
        m_buf[0] = TRAS_STREAM_MARK;
        m_buf[1] = id;
        TrasWire_PutU16(m_buf + 2, static_cast<uint16_t>(m_len));
        *len = m_len + TRAS_STREAM_HEAD_LEN;
        return COS_OK;
    }

private:
    uint8_t *m_buf;
    uint32_t m_room;
    uint32_t m_len = 0;
    bool m_ok = true;
};

// The room for the text, or false for a buffer too small for the head.
bool Room(stru_TRAS_STREAM *st, const uint8_t *buf, const uint32_t *len, uint32_t *room) {
    if (st == nullptr || buf == nullptr || len == nullptr || *len <= TRAS_STREAM_HEAD_LEN) return false;
    *room = *len - TRAS_STREAM_HEAD_LEN;
    return true;
}

// A request carries the counter, then increments it; an answer increments
// first and carries the new value; resolution-change and I-frame answers
// carry the value before incrementing.
uint32_t ReqSeq(stru_TRAS_STREAM *st) { return st->usSeq.fetch_add(1); }
uint32_t RspSeq(stru_TRAS_STREAM *st) { return static_cast<uint16_t>(st->usSeq.fetch_add(1) + 1); }

constexpr int kNoStatus = -1;  // a request: no status after the name
constexpr int kFromCode = -2;  // the status of the stream code

// A message of a name, an optional status, fixed key lines and "seq:".
uint32_t Simple(stru_TRAS_STREAM *st, uint8_t *buf, uint32_t *len, uint8_t id, const char *name, int status,
                const char *lines, bool answer, const char *fn) {
    uint32_t room = 0;
    if (!Room(st, buf, len, &room)) return COS_ERR;
    if (status == kFromCode) status = static_cast<int>(TrasStream_GetResultCode(st->ucCode.load()));
    Text t(buf, room);
    if (status >= 0) {
        t.Add("%s %d%s%sseq:%d\r\n\r\n", name, status, kVer, lines,
              static_cast<int>(answer ? RspSeq(st) : ReqSeq(st)));
    } else {
        t.Add("%s%s%sseq:%d\r\n\r\n", name, kVer, lines, static_cast<int>(answer ? RspSeq(st) : ReqSeq(st)));
    }
    return t.Finish(id, len, fn);
}

void AddChgResParts(Text &t, stru_TRAS_STREAM *st);

// The resolution-change and I-frame messages: requests and answers alike
// carry the counter's value before incrementing; the resolution change
// has the description parts.
uint32_t ValueBefore(stru_TRAS_STREAM *st, uint8_t *buf, uint32_t *len, uint8_t id, const char *name, int status,
                     bool parts, const char *fn) {
    uint32_t room = 0;
    if (!Room(st, buf, len, &room)) return COS_ERR;
    Text t(buf, room);
    if (status == kFromCode) {
        t.Add("%s %d%s", name, static_cast<int>(TrasStream_GetResultCode(st->ucCode.load())), kVer);
    } else {
        t.Add("%s%s", name, kVer);
    }
    if (parts) AddChgResParts(t, st);
    t.Add("seq:%u\r\n\r\n", ReqSeq(st));
    return t.Finish(id, len, fn);
}

bool VideoDesOf(stru_TRAS_STREAM *st, struct_MEDT_VIDEO_DES *des) {
    stru_MEDT_VREAD_HANDLE *h = st->hVRead.load();
    return h != nullptr && Medt_VStream_ReadStreamInfo(h, des) == COS_OK;
}

bool AudioDesOf(stru_TRAS_STREAM *st, struct_MEDT_AUDIO_DES *des) {
    stru_MEDT_AREAD_HANDLE *h = st->hARead.load();
    return h != nullptr && Medt_AStream_ReadStreamInfo(h, des) == COS_OK;
}

// The recording's descriptions: private data gives both in one record;
// MP4 clips through Mefc_LCR_GetDes, where a type of 0 or less is none.
bool FileDesOf(stru_TRAS_STREAM *st, struct_MEDT_AV_DES *des) {
    std::memset(des, 0, sizeof(*des));
    stru_TRAS_FILEHANDLE *fh = st->pstFileHandle;
    if (fh == nullptr || fh->uiReaderId == 0) return false;
    if (fh->ucFileType == TRAS_STREAM_FILE_PRIVATE) return Mefc_LCR_GetPrivateDes(fh->uiReaderId, des) == COS_OK;
    uint32_t sps = 0;
    uint32_t pps = 0;
    static thread_local uint8_t params[512];
    if (Mefc_LCR_GetDes(fh->uiReaderId, &des->stAudioDes.uiAudioType, &des->stAudioDes.uiDepth,
                        &des->stAudioDes.uiSampleRate, &des->stAudioDes.uiChannel, &des->stVideoDes.uiVideoType,
                        &des->stVideoDes.uiWidth, &des->stVideoDes.uiHeight, params, &sps, &pps) != COS_OK) {
        return false;
    }
    if (static_cast<int32_t>(des->stVideoDes.uiVideoType) <= 0) des->stVideoDes.uiVideoType = 0;
    if (static_cast<int32_t>(des->stAudioDes.uiAudioType) <= 0) des->stAudioDes.uiAudioType = 0;
    return true;
}

void AddVideoDes(Text &t, const struct_MEDT_VIDEO_DES &v) {
    t.Add("describe_video:v_type=%d;v_w=%d;v_h=%d;\r\n", static_cast<int>(v.uiVideoType), static_cast<int>(v.uiWidth),
          static_cast<int>(v.uiHeight));
}

void AddAudioDes(Text &t, const struct_MEDT_AUDIO_DES &a) {
    t.Add("describe_audio:a_type=%d;a_sample=%d;a_depth=%d;a_channel=%d;\r\n", static_cast<int>(a.uiAudioType),
          static_cast<int>(a.uiSampleRate), static_cast<int>(a.uiDepth), static_cast<int>(a.uiChannel));
}

// The change messages' parts (217, 219, 220), keys separated by '&'.
void AddVideoChg(Text &t, stru_TRAS_STREAM *st, const struct_MEDT_VIDEO_DES &v) {
    t.Add("describe_video:cameraid=%d&streamid=%d&v_type=%d&v_w=%d&v_h=%d&\r\n", static_cast<int>(st->iCamId.load()),
          static_cast<int>(st->iStreamId.load()), static_cast<int>(v.uiVideoType), static_cast<int>(v.uiWidth),
          static_cast<int>(v.uiHeight));
}

void AddAudioChg(Text &t, stru_TRAS_STREAM *st, const struct_MEDT_AUDIO_DES &a) {
    t.Add("describe_audio:micid=%d&a_type=%d&a_sample=%d&a_depth=%d&a_channel=%d&\r\n",
          static_cast<int>(st->iMicId.load()), static_cast<int>(a.uiAudioType), static_cast<int>(a.uiSampleRate),
          static_cast<int>(a.uiDepth), static_cast<int>(a.uiChannel));
}

bool HasVideoIds(stru_TRAS_STREAM *st) { return st->iCamId.load() != -1 && st->iStreamId.load() != -1; }
bool HasMicId(stru_TRAS_STREAM *st) { return st->iMicId.load() != -1; }

// The descriptions of the stream's current source, for change messages:
// read handles for live and DC streams, the recording for file streams.
// Each flag tells whether that half could be read.
void ChangeDes(stru_TRAS_STREAM *st, struct_MEDT_AV_DES *des, bool *video, bool *audio) {
    std::memset(des, 0, sizeof(*des));
    if (st->ucType.load() == EN_TRAS_STREAM_TYPE_FILE) {
        *video = *audio = FileDesOf(st, des);
        return;
    }
    *video = VideoDesOf(st, &des->stVideoDes);
    *audio = AudioDesOf(st, &des->stAudioDes);
}

// The resolution-change parts (219, 220): each where its ids are set and
// its description can be read.
void AddChgResParts(Text &t, stru_TRAS_STREAM *st) {
    struct_MEDT_AV_DES des{};
    bool video = false;
    bool audio = false;
    ChangeDes(st, &des, &video, &audio);
    if (HasVideoIds(st) && video) AddVideoChg(t, st, des.stVideoDes);
    if (HasMicId(st) && audio) AddAudioChg(t, st, des.stAudioDes);
}

// A replaced read handle goes, unless the send side is partway through
// writing a packet of its node: then it is parked for the send side, which
// finishes that packet and lets the handle go.
void RetireVideoRead(stru_TRAS_STREAM *st, stru_MEDT_VREAD_HANDLE *old) {
    stru_TRAS_LIVE_TX &live = st->stLive;
    if (live.hVParked == nullptr && live.hVRead == old && live.stVideo.pstNode != nullptr && live.stVideo.uiSent != 0) {
        live.hVParked = old;
        return;
    }
    Medt_VStream_DeleteReadHandle(old);
}

void RetireAudioRead(stru_TRAS_STREAM *st, stru_MEDT_AREAD_HANDLE *old) {
    stru_TRAS_LIVE_TX &live = st->stLive;
    if (live.hAParked == nullptr && live.hARead == old && live.stAudio.pstNode != nullptr && live.stAudio.uiSent != 0) {
        live.hAParked = old;
        return;
    }
    Medt_AStream_DeleteReadHandle(old);
}

// Opens the live read handles a stream lacks, or (reopen) moves them to
// the stream's current ids: the new handle is made before the old one goes,
// so a failure leaves the old source. False with the log line.
bool OpenVideoRead(stru_TRAS_STREAM *st, bool reopen) {
    if (!HasVideoIds(st)) {
        if (stru_MEDT_VREAD_HANDLE *old = reopen ? st->hVRead.exchange(nullptr) : nullptr) RetireVideoRead(st, old);
        return true;
    }
    if (!reopen && st->hVRead.load() != nullptr) return true;
    stru_MEDT_VREAD_HANDLE *h = Medt_VStream_CreateReadHandle(st->iCamId.load(), st->iStreamId.load(),
                                                              MEDT_VREAD_TYPE_LIVE);
    if (h == nullptr) {
        COS_LOG_ERR(TRAS_LOGSTR, "OpenRead Handle Error. CamID is %d, StreamID is %d",
                    static_cast<int>(st->iCamId.load()), static_cast<int>(st->iStreamId.load()));
        return false;
    }
    if (stru_MEDT_VREAD_HANDLE *old = st->hVRead.exchange(h)) RetireVideoRead(st, old);
    return true;
}

bool OpenAudioRead(stru_TRAS_STREAM *st, bool reopen) {
    if (!HasMicId(st)) {
        if (stru_MEDT_AREAD_HANDLE *old = reopen ? st->hARead.exchange(nullptr) : nullptr) RetireAudioRead(st, old);
        return true;
    }
    if (!reopen && st->hARead.load() != nullptr) return true;
    stru_MEDT_AREAD_HANDLE *h = Medt_AStream_CreateReadHandle(st->iMicId.load(), MEDT_AREAD_MODE_NEWEST);
    if (h == nullptr) {
        COS_LOG_ERR(TRAS_LOGSTR, "OpenRead Handle Error. MicID is %d", static_cast<int>(st->iMicId.load()));
        return false;
    }
    if (stru_MEDT_AREAD_HANDLE *old = st->hARead.exchange(h)) RetireAudioRead(st, old);
    return true;
}

void CloseFileReader(stru_TRAS_STREAM *st) {
    stru_TRAS_FILEHANDLE *fh = st->pstFileHandle;
    if (fh == nullptr) return;
    st->pstFileHandle = nullptr;
    if (fh->uiReaderId != 0) Mefc_LCR_CloseFile(fh->uiReaderId);
    TrasBase_PushFileHandle(fh);
}

// Opens the stream's recording through the local record reader: MP4 clips
// as files, private recordings by name in read mode 1 (the mode in which
// seeks work on private data). False after the log line.
bool OpenFileReader(stru_TRAS_STREAM *st) {
    CloseFileReader(st);
    stru_TRAS_FILEHANDLE *fh = TrasBase_PopFileHandle();
    if (fh == nullptr) return false;
    uint32_t cam = 0;
    const uint32_t kind = Mefc_LCR_GetMediaType(st->aucFileName, &cam);
    if (kind == TRAS_STREAM_FILE_MP4) {
        fh->uiReaderId = Mefc_LCR_OpenFile(st->aucFileName);
        if (fh->uiReaderId == 0) COS_LOG_ERR(TRAS_LOGSTR, "OpenFile Error, FileType is MP4, FileName is %s", st->aucFileName);
    } else if (kind == TRAS_STREAM_FILE_PRIVATE) {
        constexpr uint32_t kReadToEnd = 1;
        fh->uiReaderId = Mefc_LCR_OpenPrivateFileByName(cam, kReadToEnd, st->aucFileName);
        if (fh->uiReaderId == 0) {
            COS_LOG_ERR(TRAS_LOGSTR, "OpenFile Error, FileType is NewDT, FileName is %s", st->aucFileName);
        }
    } else {
        COS_LOG_ERR(TRAS_LOGSTR, "OpenFile Error, FileType not support, FileName is %s", st->aucFileName);
    }
    if (fh->uiReaderId == 0) {
        TrasBase_PushFileHandle(fh);
        return false;
    }
    fh->ucFileType = static_cast<uint8_t>(kind);
    fh->uiCamId = cam;
    fh->ucReading = 1;
    st->pstFileHandle = fh;
    return true;
}

// ----------------------------------------------------------------- decoders

// Decimal number right after a key, as C atoi reads it but clamped to the
// int range (a peer's digits never overflow).
int32_t Num(const char *p) {
    const long long v = std::strtoll(p, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// The number after a key in [from, ...), or def when the key is absent.
int32_t KeyNum(const char *from, const char *key, int32_t def, bool *found = nullptr) {
    const char *p = std::strstr(from, key);
    if (found != nullptr) *found = p != nullptr;
    return p == nullptr ? def : Num(p + std::strlen(key));
}

bool NameIs(const std::string &text, const char *name) {
    return std::strncmp(text.c_str(), name, std::strlen(name)) == 0;
}

// The status after the name and one space, 0 when there is none.
uint32_t StatusOf(const std::string &text, const char *name) {
    const size_t at = std::strlen(name) + 1;
    if (text.size() <= at || text[at - 1] != ' ') return 0;
    const int32_t v = Num(text.c_str() + at);
    return v < 0 ? 0 : static_cast<uint32_t>(v);
}

uint8_t CodeOfStatus(uint32_t status) {
    switch (status) {
    case kStatusOk: return EN_TRAS_STREAM_CODE_OK;
    case kStatusRefused: return EN_TRAS_STREAM_CODE_REFUSED;
    case kStatusNoFile: return EN_TRAS_STREAM_CODE_NOFILE;
    default: return EN_TRAS_STREAM_CODE_FAIL;
    }
}

uint8_t DoneOrFailed(uint32_t status) {
    return status == kStatusOk ? EN_TRAS_STREAM_SUB_DONE_REPORT : EN_TRAS_STREAM_SUB_FAILED_REPORT;
}

// The sequence check of every decoder; the stream request (201) takes the
// peer's value, the others the value after it. A text without "seq:" skips
// the check (the stream request demands one before it gets here).
void CheckSeq(stru_TRAS_STREAM *st, const std::string &text, bool request) {
    const char *p = std::strstr(text.c_str(), "seq:");
    if (p == nullptr) return;
    const uint16_t remote = static_cast<uint16_t>(Num(p + 4));
    const uint16_t local = st->usSeq.load();
    if (remote == local) return;
    if (request) {
        COS_LOG_WARN(TRAS_LOGSTR, "recv seq is err local %u remote %u ", static_cast<unsigned>(local),
                     static_cast<unsigned>(remote));
        st->usSeq.store(remote);
    } else {
        COS_LOG_WARN(TRAS_LOGSTR, "recv seq is err");
        st->usSeq.store(static_cast<uint16_t>(remote + 1));
    }
}

bool InRange(int32_t v, uint32_t lo, uint32_t hi) {
    return v >= static_cast<int32_t>(lo) && v <= static_cast<int32_t>(hi);
}

// A description a peer sent: video or audio part, read and range-checked.
struct PeerDes {
    bool hasVideo = false;
    bool hasAudio = false;
    int32_t vType = 0, vW = 0, vH = 0;
    int32_t aType = 0, aSample = 0, aChannel = 0, aDepth = 0;
    int32_t cam = -1, stream = -1, mic = -1;  // change messages only
};

// Reads the "describe_video:" and "describe_audio:" parts from `from` on.
void ReadPeerDes(const char *from, PeerDes *d) {
    if (const char *v = std::strstr(from, "describe_video:")) {
        d->hasVideo = true;
        d->cam = KeyNum(v, "cameraid=", -1);
        d->stream = KeyNum(v, "streamid=", -1);
        d->vType = KeyNum(v, "v_type=", 0);
        d->vW = KeyNum(v, "v_w=", 0);
        d->vH = KeyNum(v, "v_h=", 0);
    }
    if (const char *a = std::strstr(from, "describe_audio:")) {
        d->hasAudio = true;
        d->mic = KeyNum(a, "micid=", -1);
        d->aType = KeyNum(a, "a_type=", 0);
        d->aSample = KeyNum(a, "a_sample=", 0);
        d->aChannel = KeyNum(a, "a_channel=", 0);
        d->aDepth = KeyNum(a, "a_depth=", 0);
    }
}

// False when a size lies outside what a play cache may be made for.
bool PlayableDes(const PeerDes &d) {
    if (d.hasVideo && (!InRange(d.vW, kDimMin, kDimMax) || !InRange(d.vH, kDimMin, kDimMax))) {
        COS_LOG_ERR(TRAS_LOGSTR, "video size refused %d x %d", static_cast<int>(d.vW), static_cast<int>(d.vH));
        return false;
    }
    if (d.hasAudio && (!InRange(d.aSample, kRateMin, kRateMax) || !InRange(d.aChannel, kChanMin, kChanMax) ||
                       !InRange(d.aDepth, kDepthMin, kDepthMax))) {
        COS_LOG_ERR(TRAS_LOGSTR, "audio description refused %d Hz %d ch %d bit", static_cast<int>(d.aSample),
                    static_cast<int>(d.aChannel), static_cast<int>(d.aDepth));
        return false;
    }
    return true;
}

uint32_t PlayStreamType(stru_TRAS_STREAM *st) {
    return st->ucType.load() == EN_TRAS_STREAM_TYPE_FILE ? MEDT_PLAY_STREAM_TYPE_RECORD : 0;
}

// Makes the play caches of a checked description, or gives existing ones
// the new parameters.
void ApplyPlayCaches(stru_TRAS_STREAM *st, const PeerDes &d) {
    const uint32_t user = st->pstChannel->uiChannelId;
    TrasStream_ResetMedia(st);  // frames in assembly belong to the old parameters
    if (d.hasVideo) {
        const auto type = static_cast<uint32_t>(d.vType);
        const auto w = static_cast<uint32_t>(d.vW);
        const auto h = static_cast<uint32_t>(d.vH);
        if (st->stRx.pstVideo != nullptr) {
            Medt_VPlay_ResetParameter(st->stRx.pstVideo, type, h, w);
        } else {
            st->stRx.pstVideo = Medt_VPlay_CreateWriteHandle(MEDT_PLAY_OWNER_TRANS, user, PlayStreamType(st), type, h, w);
        }
    }
    if (d.hasAudio) {
        const auto type = static_cast<uint32_t>(d.aType);
        const auto rate = static_cast<uint32_t>(d.aSample);
        const auto ch = static_cast<uint32_t>(d.aChannel);
        const auto depth = static_cast<uint32_t>(d.aDepth);
        if (st->stRx.pstAudio != nullptr) {
            Medt_APlay_ResetReadParMeter(st->stRx.pstAudio, type, rate, ch, depth);
        } else {
            st->stRx.pstAudio =
                Medt_APlay_CreateWriteHandle(MEDT_PLAY_OWNER_TRANS, user, PlayStreamType(st), type, rate, ch, depth);
        }
    }
}

// The change decoders' common part (217, 220): the descriptions from `from`
// on, the ids stored. A receiving side keeps its play caches up to date; a
// sending side moves its read handles to the new live source.
bool ApplyChange(stru_TRAS_STREAM *st, const char *from) {
    PeerDes d;
    ReadPeerDes(from, &d);
    if (st->ucRecvOnly.load() != 0 && !PlayableDes(d)) return false;
    if (st->ucRecvOnly.load() != 0 || st->ucLiveSrc.load() == 0) {
        st->iCamId.store(d.cam);
        st->iStreamId.store(d.stream);
        st->iMicId.store(d.mic);
        if (st->ucRecvOnly.load() != 0) ApplyPlayCaches(st, d);
        return true;
    }
    // A source the sender does not have is refused in the answer (status
    // 400); the stream keeps its old source.
    st->ucCode.store(TrasStream_MoveLiveSource(st, d.mic, d.cam, d.stream) == COS_OK ? EN_TRAS_STREAM_CODE_OK
                                                                                    : EN_TRAS_STREAM_CODE_FAIL);
    return true;
}

}  // namespace

// --------------------------------------------------------------- coders

uint32_t TrasStream_GetResultCode(uint8_t ucCode) {
    switch (ucCode) {
    case EN_TRAS_STREAM_CODE_OK: return kStatusOk;
    case EN_TRAS_STREAM_CODE_REFUSED: return kStatusRefused;
    case EN_TRAS_STREAM_CODE_NOFILE: return kStatusNoFile;
    default: return kStatusFail;
    }
}

uint32_t TrasStreamOld_GetMonitorLiveDescribeReq(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen) {
    uint32_t room = 0;
    if (!Room(pstStream, pucBuf, puiLen, &room)) return COS_ERR;
    Text t(pucBuf, room);
    t.Add("QOX_GET_AV_DESCRIBR%surl:QUELMO://livestream&", kVer);
    if (HasVideoIds(pstStream)) {
        t.Add("cameraid=%d&streamid=%d&", static_cast<int>(pstStream->iCamId.load()),
              static_cast<int>(pstStream->iStreamId.load()));
    }
    if (HasMicId(pstStream)) t.Add("micid=%d&", static_cast<int>(pstStream->iMicId.load()));
    t.Add("\r\nseq:%u\r\n\r\n", ReqSeq(pstStream));
    return t.Finish(EN_TRAS_STREAM_PROTO_DESCRIBE_REQ, puiLen, __FUNCTION__);
}

uint32_t TrasStreamOld_GetMonitorFileDescribeReq(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen) {
    uint32_t room = 0;
    if (!Room(pstStream, pucBuf, puiLen, &room)) return COS_ERR;
    if (pstStream->aucFileName[0] == '\0') return COS_ERR;
    Text t(pucBuf, room);
    t.Add("QOX_GET_AV_DESCRIBR%surl:QUELMO://record&filename=%.255s&\r\nseq:%u\r\n\r\n", kVer, pstStream->aucFileName,
          ReqSeq(pstStream));
    return t.Finish(EN_TRAS_STREAM_PROTO_DESCRIBE_REQ, puiLen, __FUNCTION__);
}

uint32_t TrasStreamOld_GetMonitorLiveDescribeRes(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen) {
    uint32_t room = 0;
    if (!Room(pstStream, pucBuf, puiLen, &room)) return COS_ERR;
    const uint32_t status = TrasStream_GetResultCode(pstStream->ucCode.load());
    // A refusal opens nothing: the stream closes after this answer.
    if (status == kStatusOk && (!OpenVideoRead(pstStream, false) || !OpenAudioRead(pstStream, false))) {
        return COS_ERR;
    }
    Text t(pucBuf, room);
    t.Add("QOX_RET_AV_DESCRIBE %d%sseq:%d\r\n", static_cast<int>(status), kVer, static_cast<int>(RspSeq(pstStream)));
    if (HasVideoIds(pstStream)) {
        t.Add("cameraid=%d&streamid=%d&", static_cast<int>(pstStream->iCamId.load()),
              static_cast<int>(pstStream->iStreamId.load()));
    }
    if (HasMicId(pstStream)) t.Add("micid=%d&", static_cast<int>(pstStream->iMicId.load()));
    if (status == kStatusOk) {
        struct_MEDT_VIDEO_DES v{};
        struct_MEDT_AUDIO_DES a{};
        if (VideoDesOf(pstStream, &v)) AddVideoDes(t, v);
        if (AudioDesOf(pstStream, &a)) AddAudioDes(t, a);
    }
    t.Add("\r\n");
    return t.Finish(EN_TRAS_STREAM_PROTO_DESCRIBE_RSP, puiLen, __FUNCTION__);
}

uint32_t TrasStreamOld_GetMonitorFileDescribeRes(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen) {
    uint32_t room = 0;
    if (!Room(pstStream, pucBuf, puiLen, &room)) return COS_ERR;
    const uint32_t status = TrasStream_GetResultCode(pstStream->ucCode.load());
    if (status == kStatusOk && !OpenFileReader(pstStream)) {
        // No answer: the stream closes with code 4 and the requester learns
        // of it from the channel's destruction.
        pstStream->ucCode.store(EN_TRAS_STREAM_CODE_NOFILE);
        pstStream->ucCtrl.store(EN_TRAS_STREAM_CTRL_CLOSE, std::memory_order_release);
        if (pstStream->pstChannel != nullptr) pstStream->pstChannel->ucEvent.store(1, std::memory_order_release);
        return COS_ERR;
    }
    Text t(pucBuf, room);
    t.Add("QOX_RET_AV_DESCRIBE %d%sseq:%d\r\n", static_cast<int>(status), kVer, static_cast<int>(RspSeq(pstStream)));
    struct_MEDT_AV_DES des{};
    if (status == kStatusOk && FileDesOf(pstStream, &des)) {
        if (des.stVideoDes.uiVideoType != 0) AddVideoDes(t, des.stVideoDes);
        if (des.stAudioDes.uiAudioType != 0) AddAudioDes(t, des.stAudioDes);
    }
    t.Add("\r\n");
    const uint32_t ret = t.Finish(EN_TRAS_STREAM_PROTO_DESCRIBE_RSP, puiLen, __FUNCTION__);
    if (ret == COS_OK) COS_LOG_INFO(TRAS_LOGSTR, "-->get file inf is %.*s", static_cast<int>(*puiLen - 4), t.Str());
    return ret;
}

uint32_t TrasStreamOld_GetDCDescribeReq(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen) {
    uint32_t room = 0;
    if (!Room(pstStream, pucBuf, puiLen, &room)) return COS_ERR;
    Text t(pucBuf, room);
    t.Add("QOX_PUSH_AV_DESCRIBE%surl:livestream&", kVer);
    if (HasVideoIds(pstStream)) {
        if (!OpenVideoRead(pstStream, true)) return COS_ERR;
        t.Add("cameraid=%d&streamid=%d&", static_cast<int>(pstStream->iCamId.load()),
              static_cast<int>(pstStream->iStreamId.load()));
    }
    if (HasMicId(pstStream)) {
        if (!OpenAudioRead(pstStream, true)) return COS_ERR;
        t.Add("micid=%d&", static_cast<int>(pstStream->iMicId.load()));
    }
    t.Add("\r\nseq:%u\r\n", ReqSeq(pstStream));
    struct_MEDT_VIDEO_DES v{};
    struct_MEDT_AUDIO_DES a{};
    if (VideoDesOf(pstStream, &v)) AddVideoDes(t, v);
    if (AudioDesOf(pstStream, &a)) AddAudioDes(t, a);
    t.Add("\r\n");
    return t.Finish(EN_TRAS_STREAM_PROTO_PUSH_REQ, puiLen, __FUNCTION__);
}

// Messages of a name, an optional status, fixed lines and "seq:".
#define TRAS_STREAM_SIMPLE_CODER(fn, id, name, status, lines, answer)                  \
    uint32_t fn(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen) {      \
        return Simple(pstStream, pucBuf, puiLen, id, name, status, lines, answer, #fn); \
    }
TRAS_STREAM_SIMPLE_CODER(TrasStreamOld_GetDCDescribeRes, EN_TRAS_STREAM_PROTO_PUSH_RSP, "QOX_RET_PUSH_DESCRIBE", kFromCode, "", true)
TRAS_STREAM_SIMPLE_CODER(TrasStreamOld_GetPauseReq, EN_TRAS_STREAM_PROTO_PAUSE_REQ, "QOX_PAUSE", kNoStatus, "", false)
TRAS_STREAM_SIMPLE_CODER(TrasStreamOld_GetPauseRes, EN_TRAS_STREAM_PROTO_PAUSE_RSP, "QOX_RET_PAUSE", kStatusOk, "", true)
TRAS_STREAM_SIMPLE_CODER(TrasStreamOld_GetRestartReq, EN_TRAS_STREAM_PROTO_RESTART_REQ, "QOX_RE_START", kNoStatus, "", false)
TRAS_STREAM_SIMPLE_CODER(TrasStreamOld_GetRestartRes, EN_TRAS_STREAM_PROTO_RESTART_RSP, "QOX_RET_RE_START", kStatusOk, "", true)
TRAS_STREAM_SIMPLE_CODER(TrasStreamOld_GetGetParamReq, EN_TRAS_STREAM_PROTO_GETPARAM_REQ, "QOX_GET_PARAM", kNoStatus, "", false)
TRAS_STREAM_SIMPLE_CODER(TrasStreamOld_GetGetParamRes, EN_TRAS_STREAM_PROTO_GETPARAM_RSP, "QOX_RET_GET_PARAM", kStatusOk, "", true)
TRAS_STREAM_SIMPLE_CODER(TrasStreamOld_GetTeardownReq, EN_TRAS_STREAM_PROTO_TEARDOWN_REQ, "QOX_GET_PARAM", kNoStatus, "tear_down_flag:3\r\n", false)
TRAS_STREAM_SIMPLE_CODER(TrasStreamOld_GetTeardownRes, EN_TRAS_STREAM_PROTO_TEARDOWN_RSP, "QOX_RET_TEAR_DOWN", kFromCode, "", true)
TRAS_STREAM_SIMPLE_CODER(TrasStreamOld_GetSetParamRes, EN_TRAS_STREAM_PROTO_SETPARAM_RSP, "QOX_RET_SET_PARAM", kFromCode, "", true)
TRAS_STREAM_SIMPLE_CODER(TrasStreamOld_GetCloseReq, EN_TRAS_STREAM_PROTO_CLOSE_REQ, "QOX_CLOSE", kNoStatus, "close_flag:0\r\n", false)
TRAS_STREAM_SIMPLE_CODER(TrasStreamOld_GetCloseRes, EN_TRAS_STREAM_PROTO_CLOSE_RSP, "QOX_RES_ClOSE", kFromCode, "", true)
TRAS_STREAM_SIMPLE_CODER(TrasStreamOld_GetSetSrcRes, EN_TRAS_STREAM_PROTO_SETSRC_RSP, "QOX_RET_SETSRC", kFromCode, "", true)
#undef TRAS_STREAM_SIMPLE_CODER

uint32_t TrasStreamOld_GetSetSeekReq(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen) {
    if (pstStream == nullptr) return COS_ERR;
    char lines[64];
    std::snprintf(lines, sizeof(lines), "play_time:%d\r\nplay_dtime:%d\r\n",
                  static_cast<int>(pstStream->uiPlayTime.load()), static_cast<int>(pstStream->uiPlayDTime.load()));
    return Simple(pstStream, pucBuf, puiLen, EN_TRAS_STREAM_PROTO_SETPARAM_REQ, "QOX_SET_PARAM", kNoStatus, lines,
                  false, __FUNCTION__);
}

uint32_t TrasStreamOld_GetSetSrcReq(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen) {
    uint32_t room = 0;
    if (!Room(pstStream, pucBuf, puiLen, &room)) return COS_ERR;
    struct_MEDT_AV_DES des{};
    if (pstStream->ucType.load() == EN_TRAS_STREAM_TYPE_FILE) {
        FileDesOf(pstStream, &des);
    } else if (pstStream->ucRecvOnly.load() != 0) {
        // A viewer asking for another live source has no read handles: its
        // request names the source, the sender answers with the description.
        des.stVideoDes.uiVideoType = HasVideoIds(pstStream) ? 1 : 0;
        des.stAudioDes.uiAudioType = HasMicId(pstStream) ? 1 : 0;
    } else {
        if (pstStream->hVRead.load() != nullptr && !VideoDesOf(pstStream, &des.stVideoDes)) {
            COS_LOG_ERR(TRAS_LOGSTR, "vpvrHandle[%p] get Medt_VStream_ReadStreamInfo",
                        static_cast<void *>(pstStream->hVRead.load()));
            return COS_ERR;
        }
        if (pstStream->hARead.load() != nullptr && !AudioDesOf(pstStream, &des.stAudioDes)) {
            COS_LOG_ERR(TRAS_LOGSTR, "vparHandle[%p] get Medt_AStream_ReadStreamInfo",
                        static_cast<void *>(pstStream->hARead.load()));
            return COS_ERR;
        }
    }
    const bool video = des.stVideoDes.uiVideoType != 0;
    if (!video && des.stAudioDes.uiAudioType == 0) {
        COS_LOG_ERR(TRAS_LOGSTR, "avtype err");
        return COS_ERR;
    }
    Text t(pucBuf, room);
    t.Add("QOX_SETSRC%s", kVer);
    if (video) AddVideoChg(t, pstStream, des.stVideoDes);
    if (!video || des.stAudioDes.uiAudioType != 0) AddAudioChg(t, pstStream, des.stAudioDes);
    t.Add("seq:%u\r\n\r\n", ReqSeq(pstStream));
    return t.Finish(EN_TRAS_STREAM_PROTO_SETSRC_REQ, puiLen, __FUNCTION__);
}

uint32_t TrasStreamOld_GetChgResReq(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen) {
    return ValueBefore(pstStream, pucBuf, puiLen, EN_TRAS_STREAM_PROTO_CHGRES_REQ, "QOX_CHGRES", kNoStatus, true,
                       __FUNCTION__);
}

uint32_t TrasStreamOld_GetChgResRes(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen) {
    return ValueBefore(pstStream, pucBuf, puiLen, EN_TRAS_STREAM_PROTO_CHGRES_RSP, "QOX_RET_CHGRES", kFromCode, true,
                       __FUNCTION__);
}

uint32_t TrasStreamOld_GetNeedIFrameReq(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen) {
    return ValueBefore(pstStream, pucBuf, puiLen, EN_TRAS_STREAM_PROTO_IFRAME_REQ, "QOX_IFRAME", kNoStatus, false,
                       __FUNCTION__);
}

uint32_t TrasStreamOld_GetNeedIFrameRes(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen) {
    return ValueBefore(pstStream, pucBuf, puiLen, EN_TRAS_STREAM_PROTO_IFRAME_RSP, "QOX_RET_IFRAME", kFromCode, false,
                       __FUNCTION__);
}

// --------------------------------------------------------------- decoders
// Each takes the bounded copy made by TrasStream_ParseProtocal (a NUL-ended
// std::string) through the public form, which makes it for direct callers.

namespace {

using Decoder = uint32_t (*)(stru_TRAS_STREAM *st, const std::string &text);

uint32_t DecMonitorReq(stru_TRAS_STREAM *st, const std::string &text) {
    if (!NameIs(text, "QOX_GET_AV_DESCRIBR")) return COS_ERR;
    if (std::strstr(text.c_str(), "seq:") == nullptr) {
        COS_LOG_ERR(TRAS_LOGSTR, "Decode Protocal Error. %s", text.c_str());
        return COS_ERR;
    }
    CheckSeq(st, text, true);
    const char *url = std::strstr(text.c_str(), "url:");
    if (url == nullptr) {
        COS_LOG_ERR(TRAS_LOGSTR, "Decode Protocal Error. %s", text.c_str());
        return COS_ERR;
    }
    // From the second character after the colon on (the first may be a space).
    const char *from = url + 4;
    if (*from != '\0') ++from;
    if (std::strstr(from, "livestream") != nullptr) {
        st->ucType.store(EN_TRAS_STREAM_TYPE_LIVE);
        st->ucLiveSrc.store(1);
        st->ucRecvOnly.store(0);
        st->iMicId.store(KeyNum(from, "micid=", -1));
        st->iCamId.store(KeyNum(from, "cameraid=", -1));
        st->iStreamId.store(KeyNum(from, "streamid=", -1));
        st->ucAccepting.store(1);
        st->ucCtrl.store(EN_TRAS_STREAM_CTRL_RECV_REQ, std::memory_order_release);
        return COS_OK;
    }
    st->ucType.store(EN_TRAS_STREAM_TYPE_FILE);
    st->ucLiveSrc.store(0);
    st->ucRecvOnly.store(0);
    st->ucAccepting.store(1);
    const char *name = std::strstr(from, "filename=");
    const char *end = name != nullptr ? std::strchr(name + 9, '&') : nullptr;
    if (end == nullptr) {
        st->ucCtrl.store(EN_TRAS_STREAM_CTRL_CLOSE, std::memory_order_release);
        COS_LOG_ERR(TRAS_LOGSTR, "Decode Protocal Error. %s", text.c_str());
        return COS_ERR;
    }
    name += 9;
    const size_t n = static_cast<size_t>(end - name);
    if (n >= TRAS_STREAM_NAME_LEN) {
        COS_LOG_ERR(TRAS_LOGSTR, "file name too long, %u characters", static_cast<unsigned>(n));
        return COS_ERR;
    }
    std::memcpy(st->aucFileName, name, n);
    st->aucFileName[n] = '\0';
    st->ucCtrl.store(EN_TRAS_STREAM_CTRL_RECV_REQ, std::memory_order_release);
    return COS_OK;
}

uint32_t DecMonitorRes(stru_TRAS_STREAM *st, const std::string &text) {
    constexpr const char *kName = "QOX_RET_AV_DESCRIBE";
    if (!NameIs(text, kName)) return COS_ERR;
    const uint32_t status = StatusOf(text, kName);
    const uint8_t code = CodeOfStatus(status);
    if (code == EN_TRAS_STREAM_CODE_OK) {
        PeerDes d;
        ReadPeerDes(text.c_str(), &d);
        if (!PlayableDes(d)) return COS_ERR;
        ApplyPlayCaches(st, d);
    }
    st->ucCode.store(code);
    CheckSeq(st, text, false);
    st->ucCtrl.store(EN_TRAS_STREAM_CTRL_RECV_RSP, std::memory_order_release);
    return COS_OK;
}

uint32_t DecDCPushReq(stru_TRAS_STREAM *st, const std::string &text) {
    if (!NameIs(text, "QOX_PUSH_AV_DESCRIBE")) return COS_ERR;
    const char *url = std::strstr(text.c_str(), "url:");
    if (url == nullptr) {
        COS_LOG_ERR(TRAS_LOGSTR, "Decode Protocal Error. %s", text.c_str());
        return COS_ERR;
    }
    st->ucType.store(EN_TRAS_STREAM_TYPE_DC);
    st->ucLiveSrc.store(1);
    st->ucRecvOnly.store(1);
    st->ucAccepting.store(1);
    PeerDes d;
    ReadPeerDes(url, &d);
    if (!PlayableDes(d)) return COS_ERR;
    ApplyPlayCaches(st, d);
    CheckSeq(st, text, false);
    st->ucCtrl.store(EN_TRAS_STREAM_CTRL_RECV_DCREQ, std::memory_order_release);
    return COS_OK;
}

uint32_t DecDCPushRes(stru_TRAS_STREAM *st, const std::string &text) {
    constexpr const char *kName = "QOX_RET_PUSH_DESCRIBE";
    if (!NameIs(text, kName)) return COS_ERR;
    st->ucCode.store(CodeOfStatus(StatusOf(text, kName)));
    CheckSeq(st, text, false);
    st->ucCtrl.store(EN_TRAS_STREAM_CTRL_RECV_DCRSP, std::memory_order_release);
    return COS_OK;
}

// A request that only raises its sub-state.
uint32_t DecSubReq(stru_TRAS_STREAM *st, const std::string &text, const char *name, std::atomic<uint8_t> &sub,
                   uint8_t value) {
    if (!NameIs(text, name)) return COS_ERR;
    CheckSeq(st, text, false);
    sub.store(value, std::memory_order_release);
    return COS_OK;
}

// An answer whose status decides between done and failed (reported).
uint32_t DecSubRes(stru_TRAS_STREAM *st, const std::string &text, const char *name, std::atomic<uint8_t> &sub) {
    if (!NameIs(text, name)) return COS_ERR;
    CheckSeq(st, text, false);
    sub.store(DoneOrFailed(StatusOf(text, name)), std::memory_order_release);
    return COS_OK;
}

uint32_t DecPauseReq(stru_TRAS_STREAM *st, const std::string &text) {
    return DecSubReq(st, text, "QOX_PAUSE", st->ucPause, EN_TRAS_STREAM_SUB_RECVD);
}
uint32_t DecPauseRes(stru_TRAS_STREAM *st, const std::string &text) {
    return DecSubRes(st, text, "QOX_RET_PAUSE", st->ucPause);
}
uint32_t DecRestartReq(stru_TRAS_STREAM *st, const std::string &text) {
    return DecSubReq(st, text, "QOX_RE_START", st->ucRestart, EN_TRAS_STREAM_SUB_RECVD);
}
uint32_t DecRestartRes(stru_TRAS_STREAM *st, const std::string &text) {
    return DecSubRes(st, text, "QOX_RET_RE_START", st->ucRestart);
}
uint32_t DecGetParamReq(stru_TRAS_STREAM *st, const std::string &text) {
    return DecSubReq(st, text, "QOX_GET_PARAM", st->ucGetParam, EN_TRAS_STREAM_SUB_RECVD);
}
uint32_t DecGetParamRes(stru_TRAS_STREAM *st, const std::string &text) {
    // The status is not read: any answer ends the wait.
    return DecSubReq(st, text, "QOX_RET_GET_PARAM", st->ucGetParam, EN_TRAS_STREAM_SUB_DONE);
}

// A close: the coder's own text (a get-param with the tear-down flag), or
// the older "QOX_TEAR_DOWN".
uint32_t DecTeardownReq(stru_TRAS_STREAM *st, const std::string &text) {
    const bool coderText = NameIs(text, "QOX_GET_PARAM") && std::strstr(text.c_str(), "tear_down_flag:") != nullptr;
    if (!coderText && !NameIs(text, "QOX_TEAR_DOWN")) return COS_ERR;
    CheckSeq(st, text, false);
    st->ucCtrl.store(EN_TRAS_STREAM_CTRL_RECV_CLOSE, std::memory_order_release);
    return COS_OK;
}

uint32_t DecSetParamReq(stru_TRAS_STREAM *st, const std::string &text) {
    if (!NameIs(text, "QOX_SET_PARAM")) return COS_ERR;
    bool found = false;
    const int32_t time = KeyNum(text.c_str(), "play_time:", 0, &found);
    if (found) st->uiPlayTime.store(static_cast<uint32_t>(time));
    const int32_t base = KeyNum(text.c_str(), "play_dtime:", 0, &found);
    if (found) st->uiPlayDTime.store(static_cast<uint32_t>(base));
    CheckSeq(st, text, false);
    st->ucSeek.store(EN_TRAS_STREAM_SUB_RECVD, std::memory_order_release);
    return COS_OK;
}

uint32_t DecSetParamRes(stru_TRAS_STREAM *st, const std::string &text) {
    constexpr const char *kName = "QOX_RET_SET_PARAM";
    if (!NameIs(text, kName)) return COS_ERR;
    CheckSeq(st, text, false);
    if (StatusOf(text, kName) == kStatusOk) {
        // Frames from before the seek must not play after it, nor an end
        // of file not yet reported: what ends now is the data after it.
        TrasStream_ResetMedia(st);
        st->ucFileEnd.store(0, std::memory_order_release);
        if (st->stRx.pstAudio != nullptr) Medt_APlay_ResetWriteHandle(st->stRx.pstAudio);
        if (st->stRx.pstVideo != nullptr) Medt_VPlay_ResetWriteHandle(st->stRx.pstVideo);
        st->ucSeek.store(EN_TRAS_STREAM_SUB_DONE_REPORT, std::memory_order_release);
    } else {
        st->ucSeek.store(EN_TRAS_STREAM_SUB_FAILED_REPORT, std::memory_order_release);
    }
    return COS_OK;
}

uint32_t DecSetSrcReq(stru_TRAS_STREAM *st, const std::string &text) {
    if (!NameIs(text, "QOX_SETSRC")) return COS_ERR;
    if (!ApplyChange(st, text.c_str())) return COS_ERR;
    CheckSeq(st, text, false);
    st->ucSetSrc.store(EN_TRAS_STREAM_SUB_RECVD_REPORT, std::memory_order_release);
    return COS_OK;
}

uint32_t DecSetSrcRes(stru_TRAS_STREAM *st, const std::string &text) {
    return DecSubRes(st, text, "QOX_RET_SETSRC", st->ucSetSrc);
}

uint32_t DecChgResReq(stru_TRAS_STREAM *st, const std::string &text) {
    if (!NameIs(text, "QOX_CHGRES")) return COS_ERR;
    const char *v = std::strstr(text.c_str(), "describe_video:");
    const char *a = std::strstr(text.c_str(), "describe_audio:");
    st->iCamId.store(v != nullptr ? KeyNum(v, "cameraid=", -1) : -1);
    st->iStreamId.store(v != nullptr ? KeyNum(v, "streamid=", -1) : -1);
    st->iMicId.store(a != nullptr ? KeyNum(a, "micid=", -1) : -1);
    CheckSeq(st, text, false);
    st->ucChgRes.store(EN_TRAS_STREAM_SUB_RECVD_REPORT, std::memory_order_release);
    return COS_OK;
}

uint32_t DecChgResRes(stru_TRAS_STREAM *st, const std::string &text) {
    constexpr const char *kName = "QOX_RET_CHGRES";
    if (!NameIs(text, kName)) return COS_ERR;
    const char *from = text.c_str() + (text.size() > kChgResAnswerSearchFrom ? kChgResAnswerSearchFrom : text.size());
    if (!ApplyChange(st, from)) return COS_ERR;
    CheckSeq(st, text, false);
    st->ucChgRes.store(DoneOrFailed(StatusOf(text, kName)), std::memory_order_release);
    return COS_OK;
}

uint32_t DecNeedIFrameReq(stru_TRAS_STREAM *st, const std::string &text) {
    if (!NameIs(text, "QOX_IFRAME")) {
        COS_LOG_ERR(TRAS_LOGSTR, "Parse NeedIFrame Req Error.");
        return COS_ERR;
    }
    CheckSeq(st, text, false);
    st->ucJumpIFrame.store(1, std::memory_order_release);  // the live sender goes on from the last key frame
    return COS_OK;
}

uint32_t DecNeedIFrameRes(stru_TRAS_STREAM *st, const std::string &text) {
    constexpr const char *kName = "QOX_RET_IFRAME";
    if (!NameIs(text, kName)) return COS_ERR;
    CheckSeq(st, text, false);
    st->ucCode.store(CodeOfStatus(StatusOf(text, kName)));
    return COS_OK;
}

// Decoders by protocol id, from 201 on; 212, 215 and 216 are never sent
// here and go to the push request decoder, whose name check refuses them.
constexpr Decoder kDecoders[TRAS_STREAM_PROTO_LAST - TRAS_STREAM_PROTO_FIRST + 1] = {
    DecMonitorReq,    DecMonitorRes,   DecDCPushReq,  DecDCPushRes,   DecPauseReq,    DecPauseRes,
    DecRestartReq,    DecRestartRes,   DecGetParamReq, DecGetParamRes, DecTeardownReq, DecDCPushReq,
    DecSetParamReq,   DecSetParamRes,  DecDCPushReq,  DecDCPushReq,   DecSetSrcReq,   DecSetSrcRes,
    DecChgResReq,     DecChgResRes,    DecNeedIFrameReq, DecNeedIFrameRes,
};

uint32_t RunDecoder(Decoder dec, stru_TRAS_STREAM *st, const char *text, uint32_t len) {
    if (st == nullptr || text == nullptr || st->pstChannel == nullptr) return COS_ERR;
    const std::string copy(text, strnlen(text, len));
    return dec(st, copy);
}

}  // namespace

uint32_t TrasStream_ParseProtocal(stru_TRAS_STREAM *pstStream, const uint8_t *pucMsg, uint32_t uiLen) {
    if (pstStream == nullptr || pucMsg == nullptr || pstStream->pstChannel == nullptr) return COS_ERR;
    if (uiLen < TRAS_STREAM_HEAD_LEN) return COS_ERR;
    const uint8_t id = pucMsg[1];
    COS_LOG_INFO(TRAS_LOGSTR, "recv protocal is %u", static_cast<unsigned>(id));
    if (id < TRAS_STREAM_PROTO_FIRST || id > TRAS_STREAM_PROTO_LAST) return COS_OK;
    // The length field is not used: the text is the rest of the message.
    const char *text = reinterpret_cast<const char *>(pucMsg + TRAS_STREAM_HEAD_LEN);
    if (RunDecoder(kDecoders[id - TRAS_STREAM_PROTO_FIRST], pstStream, text, uiLen - TRAS_STREAM_HEAD_LEN) == COS_ERR) {
        pstStream->ucCode.store(EN_TRAS_STREAM_CODE_DECODE);
        pstStream->enState.store(EN_TRAS_STREAM_PHASE_CLOSING, std::memory_order_release);
        return COS_ERR;
    }
    return COS_OK;
}

#define TRAS_STREAM_DECODER(pub, impl)                                                  \
    uint32_t pub(stru_TRAS_STREAM *pstStream, const char *pucText, uint32_t uiLen) {   \
        return RunDecoder(impl, pstStream, pucText, uiLen);                             \
    }
TRAS_STREAM_DECODER(TrasStreamOld_DecMonitorReq, DecMonitorReq)
TRAS_STREAM_DECODER(TrasStreamOld_DecMonitorRes, DecMonitorRes)
TRAS_STREAM_DECODER(TrasStreamOld_DecDCPushReq, DecDCPushReq)
TRAS_STREAM_DECODER(TrasStreamOld_DecDCPushRes, DecDCPushRes)
TRAS_STREAM_DECODER(TrasStreamOld_DecPauseReq, DecPauseReq)
TRAS_STREAM_DECODER(TrasStreamOld_DecPauseRes, DecPauseRes)
TRAS_STREAM_DECODER(TrasStreamOld_DecRestartReq, DecRestartReq)
TRAS_STREAM_DECODER(TrasStreamOld_DecRestartRes, DecRestartRes)
TRAS_STREAM_DECODER(TrasStreamOld_DecGetParamReq, DecGetParamReq)
TRAS_STREAM_DECODER(TrasStreamOld_DecGetParamRes, DecGetParamRes)
TRAS_STREAM_DECODER(TrasStreamOld_DecTeardownReq, DecTeardownReq)
TRAS_STREAM_DECODER(TrasStreamOld_DecSetParamReq, DecSetParamReq)
TRAS_STREAM_DECODER(TrasStreamOld_DecSetParamRes, DecSetParamRes)
TRAS_STREAM_DECODER(TrasStreamOld_DecSetSrcReq, DecSetSrcReq)
TRAS_STREAM_DECODER(TrasStreamOld_DecSetSrcRes, DecSetSrcRes)
TRAS_STREAM_DECODER(TrasStreamOld_DecChgResReq, DecChgResReq)
TRAS_STREAM_DECODER(TrasStreamOld_DecChgResRes, DecChgResRes)
TRAS_STREAM_DECODER(TrasStreamOld_DecNeedIFrameReq, DecNeedIFrameReq)
TRAS_STREAM_DECODER(TrasStreamOld_DecNeedIFrameRes, DecNeedIFrameRes)
#undef TRAS_STREAM_DECODER

// Internal to the stream files: open and close the recording reader.
bool TrasStream_OpenFileReader(stru_TRAS_STREAM *pstStream) { return OpenFileReader(pstStream); }
void TrasStream_CloseFileReader(stru_TRAS_STREAM *pstStream) { CloseFileReader(pstStream); }

uint32_t TrasStream_MoveLiveSource(stru_TRAS_STREAM *pstStream, int32_t iMicId, int32_t iCamId, int32_t iStreamId) {
    uint32_t ret = COS_OK;
    const int32_t cam = pstStream->iCamId.load();
    const int32_t stream = pstStream->iStreamId.load();
    if (iCamId != cam || iStreamId != stream) {
        pstStream->iCamId.store(iCamId);
        pstStream->iStreamId.store(iStreamId);
        if (!OpenVideoRead(pstStream, true)) {
            pstStream->iCamId.store(cam);
            pstStream->iStreamId.store(stream);
            ret = COS_ERR;
        }
    }
    const int32_t mic = pstStream->iMicId.load();
    if (iMicId != mic) {
        pstStream->iMicId.store(iMicId);
        if (!OpenAudioRead(pstStream, true)) {
            pstStream->iMicId.store(mic);
            ret = COS_ERR;
        }
    }
    return ret;
}
