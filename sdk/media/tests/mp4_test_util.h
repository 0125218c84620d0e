// Helpers of the MP4 writer and reader tests (and their benchmark): running
// the ffmpeg tools, splitting Annex B and ADTS streams, muxing and reading
// whole streams, synthetic H.264 frames, and a small python box reader whose
// "key=value" lines the tests compare. No test framework inside.
#pragma once

#include <cstdio>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mefc_mp4demuxer.h"
#include "mefc_mp4muxer.h"
#include "cos_run_tool.h"

namespace mp4test {

using Bytes = std::vector<uint8_t>;

// NAL units of an Annex B stream, without their start codes.
inline std::vector<Bytes> SplitAnnexB(const Bytes &s) {
    std::vector<Bytes> nals;
    size_t i = 0, start = SIZE_MAX;
    auto flush = [&](size_t end) {
        if (start == SIZE_MAX) return;
        while (end > start && s[end - 1] == 0) end--;  // zero bytes of a 4-byte start code
        nals.emplace_back(s.begin() + static_cast<long>(start), s.begin() + static_cast<long>(end));
    };
    while (i + 3 <= s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            flush(i);
            start = i + 3;
            i += 3;
        } else {
            i++;
        }
    }
    if (start != SIZE_MAX) {
        nals.emplace_back(s.begin() + static_cast<long>(start), s.end());
    }
    return nals;
}

// Access units of a single-slice H.264 stream, each as its NAL units.
inline std::vector<std::vector<Bytes>> GroupAccessUnits(const std::vector<Bytes> &nals) {
    std::vector<std::vector<Bytes>> aus;
    bool vclSeen = false;
    for (const Bytes &n : nals) {
        uint8_t t = n[0] & 0x1F;
        bool vcl = t == 1 || t == 5;
        bool firstSlice = vcl && n.size() > 1 && (n[1] & 0x80);  // first_mb_in_slice == 0
        if (aus.empty() || (vclSeen && (!vcl || firstSlice))) {
            aus.emplace_back();
            vclSeen = false;
        }
        aus.back().push_back(n);
        vclSeen = vclSeen || vcl;
    }
    return aus;
}

inline Bytes JoinAnnexB(const std::vector<Bytes> &nals) {
    Bytes out;
    for (const Bytes &n : nals) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

// ADTS frames of a stream, each whole (header included).
inline std::vector<Bytes> SplitAdts(const Bytes &s) {
    std::vector<Bytes> frames;
    size_t i = 0;
    while (i + 7 <= s.size() && s[i] == 0xFF && (s[i + 1] & 0xF0) == 0xF0) {
        size_t len = (static_cast<size_t>(s[i + 3] & 3) << 11) | (static_cast<size_t>(s[i + 4]) << 3) | (s[i + 5] >> 5);
        if (len < 7 || i + len > s.size()) break;
        frames.emplace_back(s.begin() + static_cast<long>(i), s.begin() + static_cast<long>(i + len));
        i += len;
    }
    return frames;
}

inline size_t AdtsHeadLen(const Bytes &f) { return (f[1] & 1) ? 7 : 9; }
inline Bytes AdtsPayload(const Bytes &f) { return Bytes(f.begin() + static_cast<long>(AdtsHeadLen(f)), f.end()); }

// The same frame behind a 9-byte header (protection on, CRC bytes made up).
inline Bytes AdtsWithCrc(const Bytes &f) {
    Bytes out(f.begin(), f.begin() + 7);
    out[1] &= 0xFE;
    size_t len = f.size() + 2;
    out[3] = static_cast<uint8_t>((out[3] & 0xFC) | (len >> 11));
    out[4] = static_cast<uint8_t>(len >> 3);
    out[5] = static_cast<uint8_t>(((len & 7) << 5) | (out[5] & 0x1F));
    out.push_back(0x5A);
    out.push_back(0xA5);
    out.insert(out.end(), f.begin() + 7, f.end());
    return out;
}

// Muxes Annex B frames 40 ms apart with the ADTS frames of a 44.1 kHz
// stream interleaved by time (the rest behind the last frame) and closes:
// the close's result, or -100 when a write was refused.
inline int32_t MuxStreams(const std::string &path, uint16_t w, uint16_t h, const std::vector<Bytes> &video,
                          const std::vector<Bytes> &audio) {
    uint32_t t = Mefc_Mp4Muxer_OpenFile(path.c_str(), w, h);
    bool ok = t != 0;
    size_t ai = 0;
    for (size_t i = 0; i < video.size(); i++) {
        uint32_t ts = static_cast<uint32_t>(i * 40);
        ok = Mefc_Mp4Muxer_VideoWrite(t, video[i].data(), static_cast<uint32_t>(video[i].size()), ts) > 0 && ok;
        bool last = i + 1 == video.size();
        for (; ai < audio.size() && (last || ai * 1024 * 1000 / 44100 <= ts + 40); ai++) {
            ok = Mefc_Mp4Muxer_AudioWrite(t, audio[ai].data(), static_cast<uint32_t>(audio[ai].size()), ts) > 0 && ok;
        }
    }
    int32_t r = Mefc_Mp4Muxer_CloseFile(t, 0);
    return ok ? r : -100;
}

// One frame of the reader, its pieces copied out.
struct Frame {
    uint8_t kind = 0;
    uint32_t ts = 0;
    uint8_t key = 0;
    uint32_t offset = 0;
    std::vector<Bytes> pieces;
};

// Reads one frame: the reader's result, and the frame when it is 1.
inline int32_t ReadOne(uint32_t id, Bytes &buf, Frame *f) {
    uint32_t num = 0, lens[MEFC_MP4DMX_MAX_PIECES] = {}, ts = 0, off = 0;
    uint8_t kind = 0, key = 0;
    int32_t r = Mefc_Mp4DeMuxer_ReadFrame(id, buf.data(), &num, lens, &kind, &ts, &off, &key);
    if (r != 1) return r;
    *f = Frame{kind, ts, key, off, {}};
    size_t pos = off;
    for (uint32_t i = 0; i < num && pos + lens[i] <= buf.size(); i++) {
        f->pieces.emplace_back(buf.begin() + static_cast<long>(pos), buf.begin() + static_cast<long>(pos + lens[i]));
        pos += lens[i];
    }
    return f->pieces.size() == num ? 1 : -99;  // -99: pieces beyond the buffer
}

// Opens a file and reads all its frames. *broken: the samples skipped with
// -2, or -1 when a result other than 1, -2 and 0 came. *id: the reader's id
// (0 when the open refused the file; it is closed again at the end).
inline std::vector<Frame> ReadFrames(const std::string &path, int *broken = nullptr, uint32_t *id = nullptr) {
    std::vector<Frame> frames;
    uint32_t size = 0;
    uint32_t r = Mefc_Mp4DeMuxer_OpenFile(path.c_str(), &size);
    if (id) *id = r;
    if (r == 0) return frames;
    Bytes buf(size);
    Frame f;
    int bad = 0;
    for (int32_t res; (res = ReadOne(r, buf, &f)) != 0 && frames.size() < 1000000;) {
        if (res == 1) {
            frames.push_back(f);
        } else if (res == -2) {
            bad++;
        } else {
            bad = -1;
            break;
        }
    }
    Mefc_Mp4DeMuxer_CloseFile(r);
    if (broken) *broken = bad;
    return frames;
}

// NAL units of a video frame's pieces, without their start codes.
inline std::vector<Bytes> Nals(const Frame &f) {
    std::vector<Bytes> nals;
    for (const Bytes &p : f.pieces) nals.emplace_back(p.begin() + (p.size() >= 4 ? 4 : 0), p.end());
    return nals;
}

// Synthetic parameter sets and slices: enough for the box layout tests.
inline const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00, 0xA0, 0x47, 0xFE, 0xC8};
inline const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
inline Bytes Slice(bool idr, uint32_t n, size_t len = 40) {
    Bytes b = {static_cast<uint8_t>(idr ? 0x65 : 0x41), 0x88};
    for (size_t i = 2; i < len; i++) b.push_back(static_cast<uint8_t>(0x10 + (n * 7 + i) % 0xE0));
    return b;
}

// Key-value lines of the python box reader.
using BoxFacts = std::map<std::string, std::string>;

inline const char *kBoxReaderPy = R"PY(
import struct, sys
data = open(sys.argv[1], 'rb').read()
out = {}
def u32(o): return struct.unpack('>I', data[o:o+4])[0]
def u16(o): return struct.unpack('>H', data[o:o+2])[0]
def walk(off, end, trak):
    while off + 8 <= end:
        size, typ = u32(off), data[off+4:off+8].decode('latin1')
        hdr = 8
        if size == 1:
            size = struct.unpack('>Q', data[off+8:off+16])[0]; hdr = 16
        elif size == 0:
            size = end - off
        if size < hdr or off + size > end:
            out['error'] = typ; return
        p, e = off + hdr, off + size
        if typ == 'mdat':
            out['mdat.offset'] = off; out['mdat.size'] = u32(off)
        elif typ == 'moov':
            out['moov.offset'] = off; walk(p, e, None)
        elif typ == 'trak':
            t = {}; walk(p, e, t)
            for k, v in t.items():
                if k != 'kind': out[t.get('kind', 'x') + '.' + k] = v
        elif typ in ('mdia', 'minf', 'stbl'):
            walk(p, e, trak)
        elif typ == 'mvhd':
            out['movie.timescale'] = u32(p + 12); out['movie.duration'] = u32(p + 16)
            out['movie.times'] = data[p+4:p+12].hex(); out['movie.next_track'] = u32(p + 96)
        elif typ == 'tkhd':
            trak['tkhd.duration'] = u32(p + 20); trak['tkhd.id'] = u32(p + 12)
            trak['tkhd.size'] = '%d,%d' % (u32(p + 76) >> 16, u32(p + 80) >> 16)
        elif typ == 'mdhd':
            trak['timescale'] = u32(p + 12); trak['duration'] = u32(p + 16)
        elif typ == 'hdlr':
            trak['kind'] = {'vide': 'video', 'soun': 'audio'}.get(data[p+8:p+12].decode('latin1'), 'x')
            trak['hdlr.name'] = data[p+24:e].rstrip(b'\0').decode('latin1')
        elif typ == 'stts':
            n = u32(p + 4)
            trak['stts'] = ';'.join('%d,%d' % (u32(p+8+8*i), u32(p+12+8*i)) for i in range(n))
        elif typ == 'stss':
            n = u32(p + 4); trak['stss'] = ','.join(str(u32(p+8+4*i)) for i in range(n))
        elif typ == 'stsc':
            n = u32(p + 4)
            trak['stsc'] = ';'.join('%d,%d,%d' % (u32(p+8+12*i), u32(p+12+12*i), u32(p+16+12*i)) for i in range(n))
        elif typ == 'stsz':
            trak['stsz.count'] = u32(p + 8)
        elif typ == 'stco':
            n = u32(p + 4); trak['stco.count'] = n
            if n: trak['stco.first'] = u32(p + 8)
        elif typ == 'stsd':
            q = p + 8; etype = data[q+4:q+8].decode('latin1'); trak['entry'] = etype
            if etype == 'avc1':
                trak['avc1.size'] = '%d,%d' % (u16(q + 32), u16(q + 34))
                c = q + 86
                trak['avcC.size'] = u32(c)
                sl = u16(c + 14); trak['avcC.sps'] = data[c+16:c+16+sl].hex()
                pp = c + 16 + sl; pl = u16(pp + 1); trak['avcC.pps'] = data[pp+3:pp+3+pl].hex()
            elif etype == 'mp4a':
                trak['mp4a.size'] = u32(q); trak['mp4a.channels'] = u16(q + 24)
                trak['mp4a.rate'] = u32(q + 32) >> 16
                a = q + 36 + 34
                b0, b1 = data[a], data[a+1]
                trak['esds.size'] = u32(q + 36)
                trak['esds.aot'] = b0 >> 3; trak['esds.index'] = ((b0 & 7) << 1) | (b1 >> 7)
                trak['esds.channel'] = (b1 >> 3) & 15
        off += size
walk(0, len(data), None)
for k in sorted(out): print('%s=%s' % (k, out[k]))
)PY";

inline BoxFacts ReadBoxes(const std::string &dir, const std::string &file) {
    std::string py = dir + "/boxes.py";
    {
        std::ofstream f(py);
        f << kBoxReaderPy;
    }
    BoxFacts facts;
    std::istringstream in(CosRunTool("python3 " + py + " " + file, {.raw = true}).out);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) facts[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return facts;
}

inline std::string Hex(const Bytes &b) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

}  // namespace mp4test
