"""TCP payloads of a pcap capture of loopback traffic, for the decoders of
the test services: yields (source port, destination port, payload) in
capture order, retransmitted segments left out."""
import struct


def tcp_payloads(path):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return  # nothing was captured, not even the file header
    magic = struct.unpack("<I", data[:4])[0]
    end = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    linktype = struct.unpack(end + "I", data[20:24])[0]
    off, nexts = 24, {}
    while off + 16 <= len(data):
        _, _, incl, _ = struct.unpack(end + "IIII", data[off:off + 16])
        pkt = data[off + 16:off + 16 + incl]
        off += 16 + incl
        if linktype == 113:  # Linux cooked capture
            ip = pkt[16:]
        elif linktype == 276:  # Linux cooked capture v2
            ip = pkt[20:]
        elif linktype == 1:
            ip = pkt[14:]
        else:
            ip = pkt[4:] if linktype == 0 else pkt
        if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 6:
            continue
        ihl = (ip[0] & 15) * 4
        total = struct.unpack(">H", ip[2:4])[0]
        tcp = ip[ihl:total]
        sport, dport, seq = struct.unpack(">HHI", tcp[:8])
        doff = (tcp[12] >> 4) * 4
        payload = tcp[doff:]
        if not payload:
            continue
        key = (sport, dport)
        if nexts.get(key) is not None and seq != nexts[key]:
            continue  # a retransmission
        nexts[key] = seq + len(payload)
        yield sport, dport, payload
