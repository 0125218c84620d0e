// MP4 reader (see mefc_mp4demuxer.h for the interface and results).
//
// Owns a table of 32 reader records, each allocated zeroed on the first open
// of its slot and kept, with its tables, until Mefc_Mp4DeMuxer_Destory. The
// tables grow to the largest file a slot has read and are reused, so reading
// allocates nothing. The table lock (a recursive mutex) is held while a slot
// is chosen, looked up or released; it is released before the file is
// opened. A reader's file stays open from its open to its close.
//
// The open walks the top-level boxes through the file, reads the movie box
// into memory and parses it with a table-driven, depth-limited box reader
// that clamps every child to its parent and checks every count, length,
// index and offset before use (sums in 64 bits). Samples are read at their
// computed offsets, so anything between samples is skipped correctly.
#include "mefc_mp4demuxer.h"

#include <cstring>
#include <span>

#include "cos_log.h"
#include "cos_mem.h"
#include "cos_thread.h"
#include "fuzz/mefc_mp4demuxer_fuzz.h"
#include "mefc_mp4box.h"

namespace {

using Bytes = std::span<const uint8_t>;

constexpr uint32_t kMaxDepth = 8;                  // moov/trak/mdia/minf/stbl/stsd/entry/child
constexpr uint32_t kMaxTopBoxes = 4096;            // top-level boxes walked before giving up
constexpr uint64_t kMaxMoovLen = 64u << 20;        // tables of two 100,000-sample tracks fit well
constexpr uint32_t kMaxSampleLen = 64u << 20;      // a frame larger than this is no frame of ours
// ADTS header without CRC; ReadAudio writes it directly in front of the payload, inside the
// headroom.
constexpr uint32_t kAdtsHeadLen = 7;
constexpr uint32_t kAdtsMaxLen = 8191;             // 13-bit frame length
constexpr uint32_t kNoSample = 1000000000;         // time and offset of an empty track's "first" sample
// Replaces each 4-byte NAL length in place, and is put before the SPS and the PPS in aucParamSet.
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr uint32_t kG711Rate = 8000;

// Log wrappers that tag every message with MEFC_MP4_LOGSTR.
#define DMX_LOG_ERR(...) COS_LOG_ERR(MEFC_MP4_LOGSTR, __VA_ARGS__)
#define DMX_LOG_WARN(...) COS_LOG_WARN(MEFC_MP4_LOGSTR, __VA_ARGS__)
#define DMX_LOG_INFO(...) COS_LOG_INFO(MEFC_MP4_LOGSTR, __VA_ARGS__)

// Grow-only table of u32, kept across reuse of its record.
struct stru_MEFC_DMX_TAB {
    // Contents are not kept when the table grows; only the first uiCap entries may be written.
    uint32_t *puiData;
    uint32_t uiCap;
};

struct stru_MEFC_DMX_TRACK {
    // Number of samples read from stsz; the three tables hold this many valid entries.
    uint32_t uiSamples;
    // Index of the next sample ReadNext returns from this track; equal to uiSamples once the track
    // is exhausted.
    uint32_t uiNext;
    uint32_t uiTimescale;
    stru_MEFC_DMX_TAB stTime;    // decoding time in ms
    stru_MEFC_DMX_TAB stSize;
    stru_MEFC_DMX_TAB stOffset;  // file offset of each sample
};

// One reader record per open file, found by its handle through g_stMp4Dmx; ReaderReset keeps only
// its grown tables between files.
struct stru_MEFC_MP4DEMUXER {
    uint32_t uiId;               // handle the reader was opened with
    stru_MEFC_MP4_SRC stSrc;
    // Non-zero makes ReadNext rewind both tracks once both are exhausted.
    uint8_t ucLoop;
    uint8_t ucHasVideo;
    uint8_t ucHasAudio;
    uint8_t ucAllSync;           // no stss: every video sample is a sync sample
    stru_MEFC_DMX_TRACK stVideo;
    stru_MEFC_DMX_TRACK stAudio;
    stru_MEFC_DMX_TAB stSync;    // 0-based video sample indexes
    uint32_t uiSyncNum;
    // Annex B form: start code, first SPS, start code, first PPS; filled by ParseAvc1.
    uint8_t aucParamSet[MEFC_MP4DMX_PARAMSET_LEN];
    uint32_t uiSpsSize;          // with its start code
    // Also includes its 4-byte start code.
    uint32_t uiPpsSize;
    uint32_t uiWidth;
    uint32_t uiHeight;
    uint32_t uiAudioType;
    uint32_t uiAacProfile;
    uint32_t uiAudioRate;
    uint32_t uiAudioChannels;
    // 4-bit sampling-frequency index from the AudioSpecificConfig, written into each ADTS header.
    uint32_t uiAacRateIndex;
    // Largest sample size over both tracks; plus MEFC_MP4DMX_HEADROOM it is the buffer size
    // OpenFile hands back.
    uint32_t uiMaxSample;
    uint8_t *pucMoov;            // grow-only copy of the movie box
    uint32_t uiMoovCap;
};

// Ensures room for uiNum entries. Growing frees the old array first, so contents are lost, and a
// failed allocation leaves the table empty with capacity 0.
bool TabReserve(stru_MEFC_DMX_TAB *pstTab, uint32_t uiNum) {
    if (pstTab->uiCap >= uiNum) return true;
    COS_FREE(pstTab->puiData);
    pstTab->puiData = static_cast<uint32_t *>(COS_MALLOC(static_cast<size_t>(uiNum) * sizeof(uint32_t)));
    pstTab->uiCap = pstTab->puiData != nullptr ? uiNum : 0;
    return pstTab->puiData != nullptr;
}

void TrackFree(stru_MEFC_DMX_TRACK *pstTrack) {
    COS_FREE(pstTrack->stTime.puiData);
    COS_FREE(pstTrack->stSize.puiData);
    COS_FREE(pstTrack->stOffset.puiData);
}

// Frees every table, the movie copy and the record itself; the source is not closed here.
void ReaderFree(stru_MEFC_MP4DEMUXER *pstReader) {
    TrackFree(&pstReader->stVideo);
    TrackFree(&pstReader->stAudio);
    COS_FREE(pstReader->stSync.puiData);
    COS_FREE(pstReader->pucMoov);
    COS_FREE(pstReader);
}

// Adapter with the void* signature that the table uses to free a record.
void FreeReader(void *pvReader) { ReaderFree(static_cast<stru_MEFC_MP4DEMUXER *>(pvReader)); }

constexpr stru_MEFC_MP4_TABLE_TEXT kTableText = {
    "create lock fail", "mp4 demuxer init ok", "mp4 demuxer destory ok", "too many road",
    "Mefc_Mp4DeMuxer_GetMp4DeMuxerById", "task[%p] taskid[%u] not found"};

// Shared reader table: its messages, the record size used for each zeroed allocation, and the
// function used to free a record.
stru_MEFC_MP4_TABLE g_stMp4Dmx = {&kTableText, sizeof(stru_MEFC_MP4DEMUXER), FreeReader, {}};

// Clears what one file set, keeping the grown tables.
void ReaderReset(void *pvReader) {
    auto *pstReader = static_cast<stru_MEFC_MP4DEMUXER *>(pvReader);
    // The whole record is copied first so the table pointers and capacities survive the memset;
    // everything else, including uiNext, uiMaxSample and the flags, restarts at zero.
    stru_MEFC_MP4DEMUXER stKeep = *pstReader;
    memset(static_cast<void *>(pstReader), 0, sizeof(*pstReader));
    pstReader->stVideo.stTime = stKeep.stVideo.stTime;
    pstReader->stVideo.stSize = stKeep.stVideo.stSize;
    pstReader->stVideo.stOffset = stKeep.stVideo.stOffset;
    pstReader->stAudio.stTime = stKeep.stAudio.stTime;
    pstReader->stAudio.stSize = stKeep.stAudio.stSize;
    pstReader->stAudio.stOffset = stKeep.stAudio.stOffset;
    pstReader->stSync = stKeep.stSync;
    pstReader->pucMoov = stKeep.pucMoov;
    pstReader->uiMoovCap = stKeep.uiMoovCap;
}

// ------------------------------------------------------------ box reading

struct stru_MEFC_BOX {
    uint32_t uiType;
    uint32_t uiHead;     // 8, or 16 with a 64-bit size
    uint64_t ullSize;    // whole box
};

// Header of the box at the start of bytes: false when it does not fit them.
bool BoxHeadMem(Bytes b, stru_MEFC_BOX *pstBox) {
    if (b.size() < 8) return false;
    uint64_t ullSize = MefcMp4_Be32(b.data());
    pstBox->uiType = MefcMp4_Be32(b.data() + 4);
    pstBox->uiHead = 8;
    if (ullSize == 1) {
        if (b.size() < 16) return false;
        ullSize = MefcMp4_Be64(b.data() + 8);
        pstBox->uiHead = 16;
    } else if (ullSize == 0) {
        ullSize = b.size();  // runs to the end of its parent
    }
    // The size must cover its own header and end inside b, so every payload subspan taken from the
    // result is in range. Example: size 4 is refused, size 8 gives an empty payload.
    if (ullSize < pstBox->uiHead || ullSize > b.size()) return false;
    pstBox->ullSize = ullSize;
    return true;
}

// One track's boxes, collected while its trak is walked.
struct stru_MEFC_TRAK {
    uint8_t ucKind;  // 0 unknown, 1 video, 2 audio
    uint32_t uiTimescale;
    Bytes stsd, stts, stss, stsc, stsz, stco;
    uint32_t uiSeen;  // bits of the boxes above, a repeat is refused
};

// State shared by the box handlers: the reader being filled, the file size for bounds checks, and
// the trak being collected.
struct stru_MEFC_PARSE {
    stru_MEFC_MP4DEMUXER *pstReader;
    uint64_t ullFileSize;
    stru_MEFC_TRAK stTrak;
    // Set only while BoxTrak walks a trak, so sample-table boxes anywhere else are refused.
    uint8_t ucInTrak;
    const char *pucWhy;  // first reason of a refusal
};

using PFUN_BOX = bool (*)(stru_MEFC_PARSE *, Bytes, uint32_t uiDepth);

// Records only the first reason, so the innermost failing check is kept while its callers pass the
// false upward; always returns false.
bool Refuse(stru_MEFC_PARSE *p, const char *pucWhy) {
    if (p->pucWhy == nullptr) p->pucWhy = pucWhy;
    return false;
}

bool ParseChildren(stru_MEFC_PARSE *p, Bytes b, uint32_t uiDepth);

// Descends one level, so the depth grows with each nested container and ParseChildren can refuse
// past kMaxDepth.
bool BoxContainer(stru_MEFC_PARSE *p, Bytes b, uint32_t uiDepth) { return ParseChildren(p, b, uiDepth + 1); }

bool CommitTrak(stru_MEFC_PARSE *p);

// Starts a fresh trak record, walks its children, then commits it; ucInTrak is cleared on success
// and on failure.
bool BoxTrak(stru_MEFC_PARSE *p, Bytes b, uint32_t uiDepth) {
    if (p->ucInTrak) return Refuse(p, "nested trak");
    p->stTrak = stru_MEFC_TRAK{};
    p->ucInTrak = 1;
    bool bOk = ParseChildren(p, b, uiDepth + 1) && CommitTrak(p);
    p->ucInTrak = 0;
    return bOk;
}

// co64 needs 64-bit offsets, mvex marks a fragmented file and stz2 uses compact sizes; any of them
// refuses the whole file.
bool BoxRefuse(stru_MEFC_PARSE *p, Bytes, uint32_t) { return Refuse(p, "fragmented or 64-bit offsets"); }

bool BoxMdhd(stru_MEFC_PARSE *p, Bytes b, uint32_t) {
    if (!p->ucInTrak || b.size() < 4) return Refuse(p, "mdhd");
    // The payload starts with version and flags; version 0 has 32-bit creation and modification
    // times, so the timescale sits at 12 (4+4+4), version 1 at 20 (4+8+8).
    uint32_t uiOff = b[0] == 1 ? 20 : 12;  // version 1: 64-bit times
    if (b.size() < uiOff + 4) return Refuse(p, "mdhd short");
    p->stTrak.uiTimescale = MefcMp4_Be32(b.data() + uiOff);
    if (p->stTrak.uiTimescale == 0) return Refuse(p, "timescale 0");
    return true;
}

bool BoxHdlr(stru_MEFC_PARSE *p, Bytes b, uint32_t) {
    if (!p->ucInTrak) return true;  // a metadata handler outside tracks
    if (b.size() < 12) return Refuse(p, "hdlr short");
    // After 4 bytes of version/flags and 4 of pre_defined comes the handler type.
    uint32_t uiType = MefcMp4_Be32(b.data() + 8);
    // Other handler types leave ucKind at 0 unless vmhd or smhd set it.
    if (uiType == MefcMp4_Fourcc("vide")) p->stTrak.ucKind = MEFC_MP4DMX_KIND_VIDEO;
    if (uiType == MefcMp4_Fourcc("soun")) p->stTrak.ucKind = MEFC_MP4DMX_KIND_AUDIO;
    return true;
}

bool BoxVmhd(stru_MEFC_PARSE *p, Bytes, uint32_t) {
    // A media header box only decides the kind when hdlr has not.
    if (p->ucInTrak && p->stTrak.ucKind == 0) p->stTrak.ucKind = MEFC_MP4DMX_KIND_VIDEO;
    return true;
}

bool BoxSmhd(stru_MEFC_PARSE *p, Bytes, uint32_t) {
    if (p->ucInTrak && p->stTrak.ucKind == 0) p->stTrak.ucKind = MEFC_MP4DMX_KIND_AUDIO;
    return true;
}

// Sample-table boxes are kept as byte ranges and read when the trak ends.
template <int Bit>
bool BoxKeep(stru_MEFC_PARSE *p, Bytes b, uint32_t) {
    // Bit is both the uiSeen bit and the index into apstSlot, whose order is stsd, stts, stss,
    // stsc, stsz, stco; BuildSync tests bit 2 for stss.
    if (!p->ucInTrak) return Refuse(p, "table outside trak");
    if (p->stTrak.uiSeen & (1u << Bit)) return Refuse(p, "table twice");
    p->stTrak.uiSeen |= 1u << Bit;
    Bytes *apstSlot[] = {&p->stTrak.stsd, &p->stTrak.stts, &p->stTrak.stss,
                         &p->stTrak.stsc, &p->stTrak.stsz, &p->stTrak.stco};
    *apstSlot[Bit] = b;
    return true;
}

// Maps a four-character box type to its handler; types not in kBoxTable are skipped by
// ParseChildren.
struct stru_MEFC_BOX_HANDLER {
    uint32_t uiType;
    PFUN_BOX pfunRead;
};

// Searched linearly; the first entry with a matching type handles the box.
constexpr stru_MEFC_BOX_HANDLER kBoxTable[] = {
    {MefcMp4_Fourcc("moov"), BoxContainer}, {MefcMp4_Fourcc("trak"), BoxTrak},
    {MefcMp4_Fourcc("mdia"), BoxContainer}, {MefcMp4_Fourcc("minf"), BoxContainer},
    {MefcMp4_Fourcc("stbl"), BoxContainer}, {MefcMp4_Fourcc("mdhd"), BoxMdhd},
    {MefcMp4_Fourcc("hdlr"), BoxHdlr},      {MefcMp4_Fourcc("vmhd"), BoxVmhd},
    {MefcMp4_Fourcc("smhd"), BoxSmhd},      {MefcMp4_Fourcc("stsd"), BoxKeep<0>},
    {MefcMp4_Fourcc("stts"), BoxKeep<1>},   {MefcMp4_Fourcc("stss"), BoxKeep<2>},
    {MefcMp4_Fourcc("stsc"), BoxKeep<3>},   {MefcMp4_Fourcc("stsz"), BoxKeep<4>},
    {MefcMp4_Fourcc("stco"), BoxKeep<5>},   {MefcMp4_Fourcc("co64"), BoxRefuse},
    {MefcMp4_Fourcc("mvex"), BoxRefuse},    {MefcMp4_Fourcc("stz2"), BoxRefuse},
};

// Walks the children of a box; unknown boxes are skipped by their size.
bool ParseChildren(stru_MEFC_PARSE *p, Bytes b, uint32_t uiDepth) {
    // Depth 1 is the movie box payload; the sample tables under stbl are walked at depth 5,
    // leaving three more levels.
    if (uiDepth > kMaxDepth) return Refuse(p, "boxes nested too deep");
    // Fewer than 8 trailing bytes cannot hold a header and are ignored.
    while (b.size() >= 8) {
        stru_MEFC_BOX stBox;
        if (!BoxHeadMem(b, &stBox)) return Refuse(p, "box overruns its parent");
        Bytes payload = b.subspan(stBox.uiHead, stBox.ullSize - stBox.uiHead);
        for (const stru_MEFC_BOX_HANDLER &h : kBoxTable) {
            if (h.uiType == stBox.uiType) {
                // A handler's false stops the walk at once; its reason is already recorded.
                if (!h.pfunRead(p, payload, uiDepth)) return false;
                break;
            }
        }
        // Advancing by the whole box skips unknown boxes and any bytes a handler did not read.
        b = b.subspan(stBox.ullSize);
    }
    return true;
}

// Finds the first child box of a type among bytes; empty when none.
Bytes FindChild(Bytes b, uint32_t uiType) {
    while (b.size() >= 8) {
        stru_MEFC_BOX stBox;
        // A malformed header ends the search with nothing found, which callers treat like a
        // missing box.
        if (!BoxHeadMem(b, &stBox)) break;
        if (stBox.uiType == uiType) return b.subspan(stBox.uiHead, stBox.ullSize - stBox.uiHead);
        b = b.subspan(stBox.ullSize);
    }
    return {};
}

// First sample entry of an stsd: its type and contents.
bool SampleEntry(Bytes stsd, uint32_t *puiType, Bytes *pEntry) {
    // After 4 bytes of version/flags comes the entry count; a count of zero is refused, and only
    // the first entry is read.
    if (stsd.size() < 8 || MefcMp4_Be32(stsd.data() + 4) == 0) return false;
    stru_MEFC_BOX stBox;
    Bytes entries = stsd.subspan(8);
    if (!BoxHeadMem(entries, &stBox)) return false;
    *puiType = stBox.uiType;
    *pEntry = entries.subspan(stBox.uiHead, stBox.ullSize - stBox.uiHead);
    return true;
}

bool ParseAvc1(stru_MEFC_PARSE *p, Bytes stsd) {
    stru_MEFC_MP4DEMUXER *r = p->pstReader;
    uint32_t uiType = 0;
    Bytes e;
    // 78 bytes: 6 reserved, data reference index, 16 pre-defined/reserved, width and height at 24
    // and 26, then resolutions, reserved, frame count, 32-byte compressor name, depth and
    // pre-defined.
    constexpr uint32_t kVisualEntryLen = 78;  // after the box header
    if (!SampleEntry(stsd, &uiType, &e) || uiType != MefcMp4_Fourcc("avc1") || e.size() < kVisualEntryLen) {
        return Refuse(p, "video is not avc1");
    }
    r->uiWidth = MefcMp4_Be16(e.data() + 24);
    r->uiHeight = MefcMp4_Be16(e.data() + 26);
    // avcC is searched among the child boxes that follow the fixed fields.
    Bytes c = FindChild(e.subspan(kVisualEntryLen), MefcMp4_Fourcc("avcC"));
    // version, profile, compatibility, level, length size, SPS count
    if (c.size() < 7 || c[0] != 1 || (c[4] & 0x03) != 3 || (c[5] & 0x1F) == 0) return Refuse(p, "avcC");
    // The low two bits of c[4] must be 3, meaning 4-byte NAL length prefixes, the form ReadVideo
    // splits; up to 31 SPS are walked.
    uint32_t uiSpsNum = c[5] & 0x1F;
    size_t pos = 6;
    uint32_t uiSpsLen = 0;
    size_t uiSpsPos = 0;
    // Every SPS is bounds-checked to find where the PPS count begins, but only the first is kept.
    // Example: one 25-byte SPS at pos 6 puts the PPS count at 6+2+25 = 33.
    for (uint32_t i = 0; i < uiSpsNum; i++) {  // the first SPS is used
        if (pos + 2 > c.size()) return Refuse(p, "avcC sps");
        uint32_t uiLen = MefcMp4_Be16(c.data() + pos);
        if (uiLen == 0 || pos + 2 + uiLen > c.size()) return Refuse(p, "avcC sps length");
        if (i == 0) {
            uiSpsLen = uiLen;
            uiSpsPos = pos + 2;
        }
        pos += 2 + uiLen;
    }
    // c[pos] is the PPS count, which must be non-zero; only the first PPS is used, its 16-bit
    // length follows.
    if (pos + 3 > c.size() || c[pos] == 0) return Refuse(p, "avcC pps");
    uint32_t uiPpsLen = MefcMp4_Be16(c.data() + pos + 1);
    size_t uiPpsPos = pos + 3;
    if (uiPpsLen == 0 || uiPpsPos + uiPpsLen > c.size()) return Refuse(p, "avcC pps length");
    // Two 4-byte start codes plus both sets must fit the fixed buffer that GetVideoDes and
    // ReadVideo later copy from.
    if (8 + uiSpsLen + uiPpsLen > MEFC_MP4DMX_PARAMSET_LEN) return Refuse(p, "parameter sets too long");
    uint8_t *d = r->aucParamSet;
    memcpy(d, kStartCode, 4);
    memcpy(d + 4, c.data() + uiSpsPos, uiSpsLen);
    memcpy(d + 4 + uiSpsLen, kStartCode, 4);
    memcpy(d + 8 + uiSpsLen, c.data() + uiPpsPos, uiPpsLen);
    // Both sizes include their start code: a 25-byte SPS gives uiSpsSize 29.
    r->uiSpsSize = uiSpsLen + 4;
    r->uiPpsSize = uiPpsLen + 4;
    return true;
}

// An MPEG-4 descriptor: tag, length of 1 to 4 bytes. Its body, clamped.
bool Descriptor(Bytes *pb, uint8_t ucTag, Bytes *pBody) {
    // Searches forward for the first descriptor with ucTag; on success *pb moves past it, so a
    // following search continues behind it.
    Bytes b = *pb;
    while (b.size() >= 2) {
        uint8_t ucGot = b[0];
        uint32_t uiLen = 0;
        size_t pos = 1;
        // Each length byte gives 7 bits, its high bit set when another byte follows, at most 4
        // bytes: 0x81 0x05 is 133.
        for (int i = 0; i < 4; i++) {
            if (pos >= b.size()) return false;
            uint8_t c = b[pos++];
            uiLen = uiLen << 7 | (c & 0x7F);
            if (!(c & 0x80)) break;
        }
        // A body longer than what remains fails the whole search.
        if (uiLen > b.size() - pos) return false;
        if (ucGot == ucTag) {
            *pBody = b.subspan(pos, uiLen);
            *pb = b.subspan(pos + uiLen);
            return true;
        }
        // Descriptors with other tags are skipped whole.
        b = b.subspan(pos + uiLen);
    }
    return false;
}

bool ParseMp4a(stru_MEFC_PARSE *p, Bytes stsd) {
    stru_MEFC_MP4DEMUXER *r = p->pstReader;
    uint32_t uiType = 0;
    Bytes e;
    constexpr uint32_t kAudioEntryLen = 28;  // after the box header, version 0
    if (!SampleEntry(stsd, &uiType, &e) || uiType != MefcMp4_Fourcc("mp4a") || e.size() < kAudioEntryLen) {
        return Refuse(p, "audio is not mp4a");
    }
    // The version follows 6 reserved bytes and the data reference index; versions 1 and 2 of the
    // QuickTime sound entry add 16 and 36 bytes of fields before the children.
    uint32_t uiVersion = MefcMp4_Be16(e.data() + 8);
    uint32_t uiSkip = kAudioEntryLen + (uiVersion == 1 ? 16 : uiVersion == 2 ? 36 : 0);
    if (e.size() < uiSkip) return Refuse(p, "mp4a short");
    Bytes esds = FindChild(e.subspan(uiSkip), MefcMp4_Fourcc("esds"));
    // esds is a full box, so its first 4 bytes are version and flags.
    if (esds.size() < 4) return Refuse(p, "esds");
    Bytes b = esds.subspan(4), es, dc, dsi;
    if (!Descriptor(&b, 0x03, &es) || es.size() < 3) return Refuse(p, "esds es");
    // es[0..1] is the ES id; flag 0x80 adds a 2-byte dependency id, 0x40 a URL after a length
    // byte, 0x20 a 2-byte OCR id. Example: flags 0xC0 with URL length 3 give pos 3+2+1+3 = 9.
    uint8_t ucFlags = es[2];
    size_t pos = 3 + ((ucFlags & 0x80) ? 2 : 0);
    if ((ucFlags & 0x40) && pos < es.size()) pos += 1 + es[pos];
    if (ucFlags & 0x20) pos += 2;
    // pos can pass the end when a flag's fields are missing, so it is checked once after all
    // three.
    if (pos > es.size()) return Refuse(p, "esds flags");
    es = es.subspan(pos);
    // The decoder config has 13 fixed bytes: object type, stream type, a 3-byte buffer size and
    // two 4-byte bit rates; the specific info follows them.
    if (!Descriptor(&es, 0x04, &dc) || dc.size() < 13) return Refuse(p, "esds decoder config");
    uint8_t ucOti = dc[0];
    // Only these object type indications are accepted as AAC.
    if (ucOti != 0x40 && (ucOti < 0x66 || ucOti > 0x68)) return Refuse(p, "audio is not aac");
    dc = dc.subspan(13);
    if (!Descriptor(&dc, 0x05, &dsi) || dsi.size() < 2) return Refuse(p, "esds specific info");
    // The first two bytes hold 5 bits of object type, 4 of rate index and 4 of channel value.
    // Example: 0x12 0x10 gives type 2, index 4, channels 2.
    uint32_t uiAot = dsi[0] >> 3;
    uint32_t uiIdx = (dsi[0] & 0x07) << 1 | dsi[1] >> 7;
    uint32_t uiChan = (dsi[1] >> 3) & 0x0F;
    if (dsi[0] == 0 && dsi[1] == 0) {
        DMX_LOG_ERR("configinfo err");
        return Refuse(p, "audio config 0");
    }
    // Object type 4 at 8000 Hz with channel value 5 or 6 is how the writer
    // marks G.711 A-law or mu-law.
    if (uiAot == 4 && uiIdx == 11 && (uiChan == 5 || uiChan == 6)) {
        // Channel value 5 gives 40201 and 6 gives 40202; uiChan >> 2 is 1 for both, so one channel
        // is reported.
        r->uiAudioType = 40200 + (uiChan & 3);
        r->uiAudioChannels = uiChan >> 2;
        r->uiAacProfile = uiAot - 1;
        r->uiAudioRate = kG711Rate;
        // No ADTS header is built for this type, since ReadAudio adds one only for 40100.
        r->uiAacRateIndex = uiIdx;
        return true;
    }
    // ADTS can carry object types 1 to 4 at the 13 indexed rates only.
    if (uiAot < 1 || uiAot > 4 || uiIdx >= MEFC_MP4_AAC_RATES.size() || uiChan > 7) {
        return Refuse(p, "aac config not for adts");
    }
    r->uiAudioType = 40100;
    // The profile is the object type minus one, the 2-bit value ADTS stores: type 2 gives 1.
    r->uiAacProfile = uiAot - 1;
    r->uiAudioRate = MEFC_MP4_AAC_RATES[uiIdx];
    r->uiAacRateIndex = uiIdx;
    // Values up to 7 fit the 3 channel bits that ADTS splits across its third and fourth bytes.
    r->uiAudioChannels = uiChan;
    return true;
}

// Full-box table header: version/flags, then the entry count; the entries
// of uiEntryLen bytes each must fit behind it.
bool TableHead(Bytes b, uint32_t uiSkip, uint32_t uiEntryLen, uint32_t uiMax, uint32_t *puiNum, Bytes *pEntries) {
    // uiSkip covers the fields before the count; the product is taken in 64 bits so a huge count
    // cannot wrap past the length check. uiEntryLen 0 checks only uiMax.
    if (b.size() < uiSkip + 4) return false;
    uint32_t uiNum = MefcMp4_Be32(b.data() + uiSkip);
    Bytes rest = b.subspan(uiSkip + 4);
    if (uiNum > uiMax || static_cast<uint64_t>(uiNum) * uiEntryLen > rest.size()) return false;
    *puiNum = uiNum;
    *pEntries = rest;
    return true;
}

// Fills a track's sizes, times and offsets from its tables.
bool BuildTrack(stru_MEFC_PARSE *p, stru_MEFC_DMX_TRACK *t) {
    // Runs once per audio or video trak after its children were walked; the stored byte ranges
    // point into pucMoov.
    const stru_MEFC_TRAK &k = p->stTrak;
    t->uiTimescale = k.uiTimescale;
    if (t->uiTimescale == 0) return Refuse(p, "no timescale");
    // stsz: common size or one size per sample.
    uint32_t uiCommon = k.stsz.size() >= 8 ? MefcMp4_Be32(k.stsz.data() + 4) : 0;
    uint32_t n = 0;
    Bytes sz;
    // In stsz the common size sits at 4 and the count at 8; with a common size no per-sample
    // entries are required. A missing stsz is an empty range and fails here.
    if (!TableHead(k.stsz, 8, uiCommon != 0 ? 0 : 4, MEFC_MP4DMX_MAX_SAMPLES, &n, &sz)) return Refuse(p, "stsz");
    // All three tables get n entries before any is filled, so the later loops index within
    // capacity.
    if (!TabReserve(&t->stSize, n) || !TabReserve(&t->stTime, n) || !TabReserve(&t->stOffset, n)) {
        return Refuse(p, "no memory for tables");
    }
    t->uiSamples = n;
    // Starts from the value the other track left, so it ends as the maximum over both tracks.
    uint32_t uiMax = p->pstReader->uiMaxSample;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t uiSize = uiCommon != 0 ? uiCommon : MefcMp4_Be32(sz.data() + 4 * i);
        // Sizes are bounded before use so the later 64-bit sums and the read buffer stay within
        // limits.
        if (uiSize > kMaxSampleLen || uiSize > p->ullFileSize) return Refuse(p, "sample size");
        t->stSize.puiData[i] = uiSize;
        if (uiSize > uiMax) uiMax = uiSize;
    }
    p->pstReader->uiMaxSample = uiMax;
    // An empty track needs no time or offset tables.
    if (n == 0) return true;
    // stts: deltas into ms times.
    uint32_t uiEntries = 0;
    Bytes tt;
    if (!TableHead(k.stts, 4, 8, UINT32_MAX, &uiEntries, &tt)) return Refuse(p, "stts");
    // S is the running decode time in timescale units, kept in 64 bits.
    uint64_t S = 0;
    uint64_t T = t->uiTimescale;
    uint32_t i = 0;
    // Entries or counts beyond n samples are ignored.
    for (uint32_t e = 0; e < uiEntries && i < n; e++) {
        uint32_t uiCount = MefcMp4_Be32(tt.data() + 8 * e);
        uint32_t uiDelta = MefcMp4_Be32(tt.data() + 8 * e + 4);
        for (uint32_t j = 0; j < uiCount && i < n; j++, i++) {
            // Splitting into whole units and a remainder avoids multiplying all of S by 1000.
            // Example: timescale 90000, S 135000 gives 1*1000 + 45000*1000/90000 = 1500 ms.
            t->stTime.puiData[i] = static_cast<uint32_t>(S / T * 1000 + S % T * 1000 / T);
            S += uiDelta;
        }
    }
    if (i < n) return Refuse(p, "stts covers too few samples");
    // stco and stsc: offsets of each sample, chunk by chunk.
    uint32_t uiChunks = 0;
    Bytes co;
    if (!TableHead(k.stco, 4, 4, MEFC_MP4DMX_MAX_SAMPLES, &uiChunks, &co)) return Refuse(p, "stco");
    uint32_t uiRuns = 0;
    Bytes sc;
    // stsc needs at least one run; each 12-byte entry is first chunk (1-based), samples per chunk
    // and description index.
    if (!TableHead(k.stsc, 4, 12, MEFC_MP4DMX_MAX_SAMPLES, &uiRuns, &sc) || uiRuns == 0) return Refuse(p, "stsc");
    i = 0;
    uint32_t uiPrevFirst = 0;
    for (uint32_t e = 0; e < uiRuns && i < n; e++) {
        uint32_t uiFirst = MefcMp4_Be32(sc.data() + 12 * e);
        uint32_t uiPerChunk = MefcMp4_Be32(sc.data() + 12 * e + 4);
        // A run covers chunks from its first up to the next run's first; the last run reaches the
        // final chunk. Example: runs (1,2) and (3,1) over 4 chunks put 2, 2, 1 and 1 samples in
        // chunks 1 to 4.
        uint32_t uiEnd = e + 1 < uiRuns ? MefcMp4_Be32(sc.data() + 12 * (e + 1)) : uiChunks + 1;
        // First chunks must be 1 or more and strictly increase, and each run must end within the
        // chunk table, so c below indexes co within its count.
        if (uiFirst == 0 || uiFirst <= uiPrevFirst || uiPerChunk == 0 || uiEnd <= uiFirst ||
            uiEnd > uiChunks + 1) {
            return Refuse(p, "stsc entry");
        }
        uiPrevFirst = uiFirst;
        for (uint32_t c = uiFirst - 1; c < uiEnd - 1 && i < n; c++) {
            // Samples of a chunk lie back to back from its offset, each after the previous
            // sample's size.
            uint64_t ullOff = MefcMp4_Be32(co.data() + 4 * c);
            for (uint32_t j = 0; j < uiPerChunk && i < n; j++, i++) {
                uint32_t uiSize = t->stSize.puiData[i];
                // The sum is in 64 bits, so every sample must end inside the file.
                if (ullOff + uiSize > p->ullFileSize) return Refuse(p, "sample beyond the file");
                t->stOffset.puiData[i] = static_cast<uint32_t>(ullOff);
                ullOff += uiSize;
            }
        }
    }
    // Surplus chunks are ignored; too few to hold every sample refuse the track.
    if (i < n) return Refuse(p, "chunks hold too few samples");
    return true;
}

// Must run after BuildTrack for video, because each stss number is checked against
// stVideo.uiSamples; entries are stored 0-based.
bool BuildSync(stru_MEFC_PARSE *p) {
    stru_MEFC_MP4DEMUXER *r = p->pstReader;
    // Without stss every video sample counts as a sync sample for SeekReader.
    if (!(p->stTrak.uiSeen & (1u << 2))) {
        r->ucAllSync = 1;
        return true;
    }
    uint32_t uiNum = 0;
    Bytes ss;
    if (!TableHead(p->stTrak.stss, 4, 4, MEFC_MP4DMX_MAX_SYNC, &uiNum, &ss)) return Refuse(p, "stss");
    if (!TabReserve(&r->stSync, uiNum)) return Refuse(p, "no memory for tables");
    for (uint32_t i = 0; i < uiNum; i++) {
        uint32_t uiSample = MefcMp4_Be32(ss.data() + 4 * i);
        if (uiSample == 0 || uiSample > r->stVideo.uiSamples) return Refuse(p, "stss sample number");
        r->stSync.puiData[i] = uiSample - 1;
    }
    r->uiSyncNum = uiNum;
    return true;
}

// Only the first video and the first audio track are taken; a second of either refuses the file,
// and tracks of other kinds are passed over.
bool CommitTrak(stru_MEFC_PARSE *p) {
    stru_MEFC_MP4DEMUXER *r = p->pstReader;
    if (p->stTrak.ucKind == MEFC_MP4DMX_KIND_VIDEO) {
        if (r->ucHasVideo) return Refuse(p, "second video track");
        r->ucHasVideo = 1;
        // BuildSync must follow BuildTrack, which sets the video sample count.
        return ParseAvc1(p, p->stTrak.stsd) && BuildTrack(p, &r->stVideo) && BuildSync(p);
    }
    if (p->stTrak.ucKind == MEFC_MP4DMX_KIND_AUDIO) {
        if (r->ucHasAudio) return Refuse(p, "second audio track");
        r->ucHasAudio = 1;
        return ParseMp4a(p, p->stTrak.stsd) && BuildTrack(p, &r->stAudio);
    }
    return true;  // other kinds of track are not read
}

// ------------------------------------------------------ top-level walk

enum : uint32_t { kFound = 0, kNotFound = 1 };

// Walks the top-level boxes of a source for the first of a type.
uint32_t FindTopBox(stru_MEFC_MP4_SRC *pstSrc, uint32_t uiType, uint64_t *pullOff, uint64_t *pullSize,
                    uint32_t *puiHead) {
    // Reads only box headers, never payloads, and stops at kMaxTopBoxes, a failed read, a size
    // smaller than its header or a box running past the file.
    uint64_t ullPos = 0;
    for (uint32_t n = 0; n < kMaxTopBoxes && pstSrc->ullSize - ullPos >= 8; n++) {
        uint8_t aucHead[16];
        if (MefcMp4_SrcReadAt(pstSrc, ullPos, aucHead, 8) != 0) break;
        uint64_t ullSize = MefcMp4_Be32(aucHead);
        uint32_t uiGot = MefcMp4_Be32(aucHead + 4);
        uint32_t uiHead = 8;
        if (ullSize == 1) {
            if (MefcMp4_SrcReadAt(pstSrc, ullPos + 8, aucHead + 8, 8) != 0) break;
            ullSize = MefcMp4_Be64(aucHead + 8);
            uiHead = 16;
        } else if (ullSize == 0) {
            ullSize = pstSrc->ullSize - ullPos;  // the last box, to the end of the file
        }
        if (ullSize < uiHead) {
            DMX_LOG_ERR("the file have error box");
            break;
        }
        // A box that is only a header is logged but still stepped over.
        if (ullSize == uiHead) DMX_LOG_WARN("mp4 file error, may not a mp4 or file is destory");
        if (ullSize > pstSrc->ullSize - ullPos) break;  // cut off
        if (uiGot == uiType) {
            *pullOff = ullPos;
            *pullSize = ullSize;
            *puiHead = uiHead;
            return kFound;
        }
        // The size is at least its header, so the position always advances.
        ullPos += ullSize;
    }
    return kNotFound;
}

// Loads the movie box of the source and fills the reader: true, or false
// with the reason logged.
bool ReadHead(stru_MEFC_MP4DEMUXER *r, const char *pucName) {
    // The parse state lives on the stack; the reader fields it fills are valid only when this
    // returns true.
    stru_MEFC_PARSE stParse{};
    stParse.pstReader = r;
    stParse.ullFileSize = r->stSrc.ullSize;
    uint64_t ullOff = 0, ullSize = 0;
    uint32_t uiHead = 0;
    bool bOk = false;
    if (FindTopBox(&r->stSrc, MefcMp4_Fourcc("moov"), &ullOff, &ullSize, &uiHead) != kFound) {
        Refuse(&stParse, "no movie box");
    } else if (ullSize - uiHead > kMaxMoovLen) {
        Refuse(&stParse, "movie box too large");
    } else {
        uint32_t uiLen = static_cast<uint32_t>(ullSize - uiHead);
        // Grow-only: a smaller movie box reuses the buffer; a failed allocation leaves it null
        // with capacity 0.
        if (r->uiMoovCap < uiLen) {
            COS_FREE(r->pucMoov);
            r->pucMoov = static_cast<uint8_t *>(COS_MALLOC(uiLen));
            r->uiMoovCap = r->pucMoov != nullptr ? uiLen : 0;
        }
        if (r->pucMoov == nullptr && uiLen > 0) {
            Refuse(&stParse, "no memory for the movie box");
        } else if (MefcMp4_SrcReadAt(&r->stSrc, ullOff + uiHead, r->pucMoov, uiLen) != 0) {
            Refuse(&stParse, "movie box unreadable");
        } else {
            // The movie box payload is walked at depth 1, so its children are the trak and other
            // movie-level boxes.
            bOk = ParseChildren(&stParse, Bytes(r->pucMoov, uiLen), 1);
        }
    }
    // A file needs a video track, while audio is optional; a total of zero samples is refused too.
    if (bOk && !r->ucHasVideo) bOk = Refuse(&stParse, "no video track");
    if (bOk && r->stVideo.uiSamples + r->stAudio.uiSamples == 0) bOk = Refuse(&stParse, "no samples");
    if (!bOk) {
        DMX_LOG_ERR("%s have err", pucName);
        // pucWhy is null only when no check recorded a reason.
        DMX_LOG_ERR("reader[%p] %s", static_cast<void *>(r), stParse.pucWhy ? stParse.pucWhy : "");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- reading

struct stru_MEFC_FRAME_OUT {
    uint32_t uiPieceNum;
    // Caller's array; entries are written only for a frame that reads successfully.
    uint32_t *puiPieceLen;
    uint8_t ucKind;
    uint32_t uiTimeStamp;
    // Offset in the caller's buffer where the first piece begins; below MEFC_MP4DMX_HEADROOM when
    // a header or parameter sets were put in front.
    uint32_t uiDataOffset;
    uint8_t ucKey;
};

// uiNext at or past uiSamples marks an exhausted track.
bool TrackEnd(const stru_MEFC_DMX_TRACK *t) { return t->uiNext >= t->uiSamples; }

// Offset used to order the two tracks; an exhausted track gives kNoSample.
uint32_t SampleOffset(const stru_MEFC_DMX_TRACK *t) {
    return TrackEnd(t) ? kNoSample : t->stOffset.puiData[t->uiNext];
}

// Reads the next audio sample to MEFC_MP4DMX_HEADROOM in the buffer; uiNext advances before the
// read, so a broken sample is passed over on the next call.
int32_t ReadAudio(stru_MEFC_MP4DEMUXER *r, uint8_t *pucBuf, stru_MEFC_FRAME_OUT *o) {
    stru_MEFC_DMX_TRACK *t = &r->stAudio;
    uint32_t i = t->uiNext++;
    uint32_t uiSize = t->stSize.puiData[i];
    bool bAac = r->uiAudioType == 40100;
    // With the 7-byte header the frame length must fit the 13 ADTS bits, which limits AAC samples
    // to 8184 bytes.
    if (uiSize == 0 || (bAac && uiSize + kAdtsHeadLen > kAdtsMaxLen) ||
        MefcMp4_SrcReadAt(&r->stSrc, t->stOffset.puiData[i], pucBuf + MEFC_MP4DMX_HEADROOM, uiSize) != 0) {
        DMX_LOG_ERR("reader[%p] audio sample %u size %u broken", static_cast<void *>(r), i, uiSize);
        return -2;
    }
    o->ucKind = MEFC_MP4DMX_KIND_AUDIO;
    o->uiTimeStamp = t->stTime.puiData[i];
    o->ucKey = 1;
    o->uiPieceNum = 1;
    o->uiDataOffset = MEFC_MP4DMX_HEADROOM;
    o->puiPieceLen[0] = uiSize;
    if (bAac) {
        uint32_t L = uiSize + kAdtsHeadLen;
        uint8_t *h = pucBuf + MEFC_MP4DMX_HEADROOM - kAdtsHeadLen;
        // Sync word with MPEG-4, layer 0 and no CRC.
        h[0] = 0xFF;
        h[1] = 0xF1;
        // Profile in bits 7-6, rate index in bits 5-2 and the high channel bit in bit 0.
        h[2] = static_cast<uint8_t>(r->uiAacProfile << 6 | r->uiAacRateIndex << 2 | r->uiAudioChannels >> 2);
        // The frame length L spans 13 bits over bytes 3 to 5. Example: L 107 puts 0 in the low
        // bits of h[3], 13 in h[4] and (3 << 5) | 0x1F in h[5].
        h[3] = static_cast<uint8_t>((r->uiAudioChannels & 3) << 6 | L >> 11);
        h[4] = static_cast<uint8_t>(L >> 3);
        h[5] = static_cast<uint8_t>((L & 7) << 5 | 0x1F);
        // The low bits of h[5] and 0xFC set buffer fullness to all ones and one raw data block.
        h[6] = 0xFC;
        o->uiDataOffset -= kAdtsHeadLen;
        o->puiPieceLen[0] = L;
    }
    return 1;
}

// Reads the next video sample and turns its 4-byte length-prefixed NAL units into start-code units
// in place, one piece per unit.
int32_t ReadVideo(stru_MEFC_MP4DEMUXER *r, uint8_t *pucBuf, stru_MEFC_FRAME_OUT *o) {
    stru_MEFC_DMX_TRACK *t = &r->stVideo;
    uint32_t i = t->uiNext++;
    uint32_t uiSize = t->stSize.puiData[i];
    uint8_t *d = pucBuf + MEFC_MP4DMX_HEADROOM;
    if (uiSize == 0 || MefcMp4_SrcReadAt(&r->stSrc, t->stOffset.puiData[i], d, uiSize) != 0) {
        DMX_LOG_ERR("reader[%p] video sample %u size %u unreadable", static_cast<void *>(r), i, uiSize);
        return -2;
    }
    uint32_t auiLen[MEFC_MP4DMX_MAX_PIECES];
    uint32_t uiNum = 0;
    bool bSps = false, bKey = false;
    for (uint32_t pos = 0; pos < uiSize;) {
        // Fewer than 4 bytes left, a zero length or a length past the sample end refuses the
        // sample. Example: a 20-byte sample with lengths 5 and 7 gives pieces of 9 and 11.
        uint32_t uiNal = uiSize - pos >= 4 ? MefcMp4_Be32(d + pos) : 0;
        if (uiNal == 0 || uiNal > uiSize - pos - 4 || uiNum == MEFC_MP4DMX_MAX_PIECES) {
            DMX_LOG_ERR("reader[%p] video sample %u nal lengths broken", static_cast<void *>(r), i);
            return -2;
        }
        // The start code and the length prefix are both 4 bytes, so the unit does not move.
        memcpy(d + pos, kStartCode, 4);
        uint8_t ucType = MefcMp4_NalType(d[pos + 4]);
        bSps = bSps || ucType == MEFC_NAL_SPS;
        bKey = bKey || ucType == MEFC_NAL_IDR;
        auiLen[uiNum++] = uiNal + 4;
        pos += uiNal + 4;
    }
    uint32_t uiFront = 0;
    // An IDR without an SPS in the sample gets the stored SPS and PPS copied into the headroom
    // right before it, as pieces 0 and 1.
    if (bKey && !bSps) {
        if (uiNum + 2 > MEFC_MP4DMX_MAX_PIECES) {
            DMX_LOG_ERR("reader[%p] video sample %u has too many nal units", static_cast<void *>(r), i);
            return -2;
        }
        memcpy(d - r->uiSpsSize - r->uiPpsSize, r->aucParamSet, r->uiSpsSize + r->uiPpsSize);
        o->puiPieceLen[0] = r->uiSpsSize;
        o->puiPieceLen[1] = r->uiPpsSize;
        uiFront = 2;
    }
    memcpy(o->puiPieceLen + uiFront, auiLen, uiNum * sizeof(uint32_t));
    o->uiPieceNum = uiNum + uiFront;
    // The data offset steps back over the prefixed sets, so all pieces lie back to back from it.
    o->uiDataOffset = MEFC_MP4DMX_HEADROOM - (uiFront ? r->uiSpsSize + r->uiPpsSize : 0);
    o->ucKind = MEFC_MP4DMX_KIND_VIDEO;
    o->uiTimeStamp = t->stTime.puiData[i];
    // The key flag comes from an IDR unit in the sample, not from stss.
    o->ucKey = bKey ? 1 : 0;
    return 1;
}

// Returns 1 for a frame, 0 at the end without looping or when both tracks are empty, and -2 for a
// broken sample.
int32_t ReadNext(stru_MEFC_MP4DEMUXER *r, uint8_t *pucBuf, stru_MEFC_FRAME_OUT *o) {
    if (TrackEnd(&r->stVideo) && TrackEnd(&r->stAudio)) {
        DMX_LOG_INFO("%d %d", static_cast<int>(r->stVideo.uiSamples), static_cast<int>(r->stAudio.uiSamples));
        if (!r->ucLoop) return 0;
        r->stVideo.uiNext = 0;
        r->stAudio.uiNext = 0;
        if (TrackEnd(&r->stVideo) && TrackEnd(&r->stAudio)) return 0;
    }
    // Takes the track whose next sample lies earlier in the file, so reads move forward through
    // it; audio wins only with a strictly lower offset, and once video ends only audio remains.
    bool bAudio = TrackEnd(&r->stVideo) ||
                  (!TrackEnd(&r->stAudio) && SampleOffset(&r->stAudio) < SampleOffset(&r->stVideo));
    return bAudio ? ReadAudio(r, pucBuf, o) : ReadVideo(r, pucBuf, o);
}

// Finds the first sync sample, in table order, whose time is at least uiTimeStamp; returns 0 and
// moves nothing when none qualifies.
int32_t SeekReader(stru_MEFC_MP4DEMUXER *r, uint32_t uiTimeStamp) {
    const stru_MEFC_DMX_TRACK *v = &r->stVideo;
    uint32_t uiNum = r->ucAllSync ? v->uiSamples : r->uiSyncNum;
    for (uint32_t k = 0; k < uiNum; k++) {
        uint32_t s = r->ucAllSync ? k : r->stSync.puiData[k];
        if (v->stTime.puiData[s] < uiTimeStamp) continue;
        r->stVideo.uiNext = s;
        uint32_t uiKeyOff = v->stOffset.puiData[s];
        stru_MEFC_DMX_TRACK *a = &r->stAudio;
        uint32_t j = 0;
        while (j < a->uiSamples && a->stOffset.puiData[j] < uiKeyOff) j++;
        a->uiNext = j;
        return 1;
    }
    return 0;
}

// Lookup through the shared table; null for a handle it does not find.
stru_MEFC_MP4DEMUXER *GetMp4DeMuxerById(uint32_t uiId) {
    return static_cast<stru_MEFC_MP4DEMUXER *>(MefcMp4_TableFind(&g_stMp4Dmx, uiId));
}

// Closes the file, then returns the slot to the table; the record and its tables stay allocated
// for reuse.
void ReleaseReader(stru_MEFC_MP4DEMUXER *r) {
    MefcMp4_SrcClose(&r->stSrc);
    MefcMp4_TableRelease(&g_stMp4Dmx, r->uiId);
}

}  // namespace

// ------------------------------------------------------------------ public

uint32_t Mefc_Mp4DeMuxer_Init() { return MefcMp4_TableInit(&g_stMp4Dmx); }

// Records are freed through the table, which was given FreeReader.
uint32_t Mefc_Mp4DeMuxer_Destory() { return MefcMp4_TableDestroy(&g_stMp4Dmx); }

// Returns the new handle, or 0 on any failure; *puiBufSize is written only on success.
uint32_t Mefc_Mp4DeMuxer_OpenFile(const char *pucFileName, uint32_t *puiBufSize) {
    if (pucFileName == nullptr || puiBufSize == nullptr) {
        DMX_LOG_ERR("in pucFileName");
        return 0;
    }
    // The table lock is not held while the file is opened and read.
    uint32_t uiId = 0;
    // ReaderReset is passed so that a reused record starts empty but keeps its grown tables.
    auto *r = static_cast<stru_MEFC_MP4DEMUXER *>(MefcMp4_TableTake(&g_stMp4Dmx, ReaderReset, &uiId));
    if (r == nullptr) return 0;
    r->uiId = uiId;
    if (MefcMp4_SrcOpenFile(&r->stSrc, pucFileName) != 0) {
        DMX_LOG_ERR("open %s err", pucFileName);
        ReleaseReader(r);
        return 0;
    }
    if (!ReadHead(r, pucFileName)) {
        ReleaseReader(r);
        return 0;
    }
    *puiBufSize = r->uiMaxSample + MEFC_MP4DMX_HEADROOM;
    DMX_LOG_INFO("task[%p] taskid[%u] pucFileName[%s] create", static_cast<void *>(r), r->uiId, pucFileName);
    return r->uiId;
}

// Returns -1 for an unknown handle, 1 once closed.
int32_t Mefc_Mp4DeMuxer_CloseFile(uint32_t uiId) {
    stru_MEFC_MP4DEMUXER *r = GetMp4DeMuxerById(uiId);
    if (r == nullptr) return -1;
    ReleaseReader(r);
    return 1;
}

// Returns 1 with the outputs set, 0 at the end, -1 for an unknown handle or a null output, -2 for
// a broken sample; pucBuf must hold the size OpenFile handed back.
int32_t Mefc_Mp4DeMuxer_ReadFrame(uint32_t uiId, uint8_t *pucBuf, uint32_t *puiPieceNum, uint32_t *puiPieceLen,
                                  uint8_t *pucKind, uint32_t *puiTimeStamp, uint32_t *puiDataOffset,
                                  uint8_t *pucKeyFrame) {
    stru_MEFC_MP4DEMUXER *r = GetMp4DeMuxerById(uiId);
    if (r == nullptr) return -1;
    if (pucBuf == nullptr || puiPieceNum == nullptr || puiPieceLen == nullptr || pucKind == nullptr ||
        puiTimeStamp == nullptr || puiDataOffset == nullptr || pucKeyFrame == nullptr) {
        DMX_LOG_ERR("inpar is null");
        return -1;
    }
    // The outputs other than the piece lengths are copied only after a frame succeeds.
    stru_MEFC_FRAME_OUT o{};
    o.puiPieceLen = puiPieceLen;
    int32_t iRet = ReadNext(r, pucBuf, &o);
    if (iRet == 1) {
        *puiPieceNum = o.uiPieceNum;
        *pucKind = o.ucKind;
        *puiTimeStamp = o.uiTimeStamp;
        *puiDataOffset = o.uiDataOffset;
        *pucKeyFrame = o.ucKey;
    }
    return iRet;
}

// Returns 1 when positioned, 0 when no sync sample is late enough, -1 for an unknown handle.
int32_t Mefc_Mp4DeMuxer_SeekFile(uint32_t uiId, uint32_t uiTimeStamp) {
    stru_MEFC_MP4DEMUXER *r = GetMp4DeMuxerById(uiId);
    if (r == nullptr) return -1;
    DMX_LOG_INFO("uiTimeStamp[%u]", uiTimeStamp);
    return SeekReader(r, uiTimeStamp);
}

int32_t Mefc_Mp4DeMuxer_SetCyclePlay(uint32_t uiId, uint8_t ucFlag) {
    stru_MEFC_MP4DEMUXER *r = GetMp4DeMuxerById(uiId);
    if (r == nullptr) return -1;
    r->ucLoop = ucFlag ? 1 : 0;
    return 1;
}

// Each output is optional; the parameter sets are copied only when puiPpsSize, puiSpsSize and
// pucParamSet are all given, and pucParamSet needs room for both sizes.
int32_t Mefc_Mp4DeMuxer_GetVideoDes(uint32_t uiId, uint32_t *puiType, uint32_t *puiWidth, uint32_t *puiHeight,
                                    uint8_t *pucParamSet, uint32_t *puiSpsSize, uint32_t *puiPpsSize) {
    stru_MEFC_MP4DEMUXER *r = GetMp4DeMuxerById(uiId);
    if (r == nullptr) return -1;
    if (puiType != nullptr) *puiType = MEFC_MP4DMX_VIDEO_TYPE;
    if (puiWidth != nullptr) *puiWidth = r->uiWidth;
    if (puiHeight != nullptr) *puiHeight = r->uiHeight;
    if (puiPpsSize != nullptr) {
        *puiPpsSize = r->uiPpsSize;
        if (pucParamSet != nullptr && puiSpsSize != nullptr) {
            *puiSpsSize = r->uiSpsSize;
            memcpy(pucParamSet, r->aucParamSet, r->uiSpsSize + r->uiPpsSize);
        }
    }
    return 1;
}

// Returns 0 when the file has no audio track, leaving the outputs untouched.
int32_t Mefc_Mp4DeMuxer_GetAudioDes(uint32_t uiId, uint32_t *puiType, uint32_t *puiProfile, uint32_t *puiSampleRate,
                                    uint32_t *puiChannels) {
    stru_MEFC_MP4DEMUXER *r = GetMp4DeMuxerById(uiId);
    if (r == nullptr) return -1;
    if (!r->ucHasAudio) {
        DMX_LOG_INFO("task[%p] have no audio", static_cast<void *>(r));
        return 0;
    }
    if (puiType != nullptr) *puiType = r->uiAudioType;
    if (puiProfile != nullptr) *puiProfile = r->uiAacProfile;
    if (puiSampleRate != nullptr) *puiSampleRate = r->uiAudioRate;
    if (puiChannels != nullptr) *puiChannels = r->uiAudioChannels;
    return 1;
}

// Uses its own source, not a reader slot: walks the top-level boxes to moov, then its direct
// children to mvhd, reading headers only. Returns 0 with the time, -1 on bad input or a failed
// open, -3 otherwise.
int32_t Mefc_Mp4DeMuxer_GetTotalTime(const char *pucFileName, uint32_t *puiTimeMs) {
    if (pucFileName == nullptr || puiTimeMs == nullptr) {
        DMX_LOG_ERR("inpar ");
        return -1;
    }
    *puiTimeMs = 0;
    stru_MEFC_MP4_SRC stSrc;
    if (MefcMp4_SrcOpenFile(&stSrc, pucFileName) != 0) {
        DMX_LOG_ERR("open %s file err ", pucFileName);
        return -1;
    }
    int32_t iRet = -3;
    uint64_t ullOff = 0, ullSize = 0;
    uint32_t uiHead = 0;
    if (FindTopBox(&stSrc, MefcMp4_Fourcc("moov"), &ullOff, &ullSize, &uiHead) == kFound) {
        // The movie header is a direct child of the movie box; read the
        // children's headers until it comes.
        uint64_t ullPos = ullOff + uiHead;
        uint64_t ullEnd = ullOff + ullSize;
        while (ullEnd - ullPos >= 8) {
            uint8_t auc[8 + 32];
            if (MefcMp4_SrcReadAt(&stSrc, ullPos, auc, 8) != 0) break;
            uint64_t ullBox = MefcMp4_Be32(auc);
            // Only 32-bit box sizes are accepted here; sizes 0 and 1 end the search.
            if (ullBox < 8 || ullBox > ullEnd - ullPos) {
                DMX_LOG_ERR("the file have error box");
                break;
            }
            if (MefcMp4_Be32(auc + 4) == MefcMp4_Fourcc("mvhd")) {
                // At most 32 bytes of mvhd are read: version 1 needs them all for the timescale at
                // 20 and the 64-bit duration at 24, version 0 needs 20 for the timescale at 12 and
                // the duration at 16.
                uint32_t uiLen = ullBox - 8 < 32 ? static_cast<uint32_t>(ullBox - 8) : 32;
                if (uiLen < 20 || MefcMp4_SrcReadAt(&stSrc, ullPos + 8, auc + 8, uiLen) != 0) break;
                const uint8_t *m = auc + 8;
                bool bV1 = m[0] == 1;
                if (bV1 && uiLen < 32) break;
                uint32_t uiScale = MefcMp4_Be32(m + (bV1 ? 20 : 12));
                uint64_t ullDur = bV1 ? MefcMp4_Be64(m + 24) : MefcMp4_Be32(m + 16);
                if (uiScale == 0) break;
                // Whole units of the timescale are taken before multiplying: duration 90000 at
                // timescale 600 gives 150 * 1000 = 150000 ms, then clamped to 32 bits.
                uint64_t ullMs = ullDur / uiScale * 1000;
                *puiTimeMs = ullMs > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ullMs);
                iRet = 0;
                break;
            }
            ullPos += ullBox;
        }
    }
    MefcMp4_SrcClose(&stSrc);
    return iRet;
}

// Runs the parser and reader over a byte buffer with a zeroed record kept outside the table;
// returns 1 when the head was accepted.
int32_t Mefc_Mp4DeMuxer_FuzzOne(const uint8_t *pucData, size_t size) {
    auto *r = static_cast<stru_MEFC_MP4DEMUXER *>(COS_MALLOCCLR(sizeof(stru_MEFC_MP4DEMUXER)));
    if (r == nullptr) return 0;
    MefcMp4_SrcInitMem(&r->stSrc, pucData, size);
    int32_t iAccepted = ReadHead(r, "fuzz") ? 1 : 0;
    if (iAccepted) {
        uint32_t uiBufLen = r->uiMaxSample + MEFC_MP4DMX_HEADROOM;
        auto *pucBuf = static_cast<uint8_t *>(COS_MALLOC(uiBufLen));
        uint32_t auiLen[MEFC_MP4DMX_MAX_PIECES];
        stru_MEFC_FRAME_OUT o{};
        o.puiPieceLen = auiLen;
        // Bounds each pass, since with looping on ReadNext does not return 0 for a file with
        // samples.
        uint64_t ullMax = 2ull * (r->stVideo.uiSamples + r->stAudio.uiSamples) + 4;
        // Pass 0 reads without looping, then seeks to 0 and turns looping on; pass 1 reads again
        // and then seeks to 1000 ms.
        for (int iPass = 0; pucBuf != nullptr && iPass < 2; iPass++) {
            for (uint64_t n = 0; n < ullMax && ReadNext(r, pucBuf, &o) != 0; n++) {
            }
            SeekReader(r, iPass == 0 ? 0 : 1000);
            r->ucLoop = 1;
        }
        COS_FREE(pucBuf);
    }
    // Frees the record with its tables; no table slot was taken.
    ReaderFree(r);
    return iAccepted;
}
