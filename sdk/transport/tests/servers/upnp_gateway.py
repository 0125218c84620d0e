#!/usr/bin/env python3
"""A small UPnP internet gateway for the transport's tests, run inside a
network namespace the test makes: answers SSDP searches on the given LAN
address, serves its device description and the WANIPConnection actions the
transport and upnpc use, and keeps its port mappings in memory.

  upnp_gateway.py --lan-ip IP [--ext-ip TEXT]

--ext-ip "" (the default) makes GetExternalIPAddress answer an empty address
while mappings are still accepted. Prints {"port": N} once listening; stops
at the end of its standard input.
"""
import argparse
import http.server
import json
import re
import socket
import sys
import threading

SSDP_GROUP, SSDP_PORT = "239.255.255.250", 1900
IGD = "urn:schemas-upnp-org:device:InternetGatewayDevice:1"
SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1"
UUID = "uuid:5e2d4b5c-aaaa-bbbb-cccc-444455556666"

DESC = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<device><deviceType>%s</deviceType><friendlyName>test gateway</friendlyName><UDN>%s</UDN>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><UDN>%s-1</UDN>
<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL>
<eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><UDN>%s-2</UDN>
<serviceList><service><serviceType>%s</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service>
</serviceList></device></deviceList></device></deviceList></device></root>
""" % (IGD, UUID, UUID, UUID, SERVICE)

STATE = {"ext": "", "maps": [], "lock": threading.Lock()}


def envelope(action, args):
    body = "".join("<%s>%s</%s>" % (k, v, k) for k, v in args)
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:%sResponse xmlns:u="%s">%s'
            '</u:%sResponse></s:Body></s:Envelope>' % (action, SERVICE, body, action))


def fault(code, text):
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><s:Fault><faultcode>s:Client'
            '</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError '
            'xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d</errorCode><errorDescription>%s'
            '</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>' % (code, text))


def arg(body, name):
    m = re.search(r"<%s>([^<]*)</%s>" % (name, name), body)
    return m.group(1) if m else ""


def mapping_args(m):
    return [("NewRemoteHost", ""), ("NewExternalPort", m["ext"]), ("NewProtocol", m["proto"]),
            ("NewInternalPort", m["port"]), ("NewInternalClient", m["client"]), ("NewEnabled", "1"),
            ("NewPortMappingDescription", m["desc"]), ("NewLeaseDuration", "0")]


def soap(action, body):
    """(status, text) of one action."""
    with STATE["lock"]:
        if action == "GetStatusInfo":
            return 200, envelope(action, [("NewConnectionStatus", "Connected"),
                                          ("NewLastConnectionError", "ERROR_NONE"), ("NewUptime", "10")])
        if action == "GetExternalIPAddress":
            return 200, envelope(action, [("NewExternalIPAddress", STATE["ext"])])
        if action == "AddPortMapping":
            m = {"ext": arg(body, "NewExternalPort"), "proto": arg(body, "NewProtocol"),
                 "port": arg(body, "NewInternalPort"), "client": arg(body, "NewInternalClient"),
                 "desc": arg(body, "NewPortMappingDescription")}
            STATE["maps"] = [x for x in STATE["maps"] if (x["ext"], x["proto"]) != (m["ext"], m["proto"])] + [m]
            return 200, envelope(action, [])
        if action == "GetSpecificPortMappingEntry":
            for m in STATE["maps"]:
                if (m["ext"], m["proto"]) == (arg(body, "NewExternalPort"), arg(body, "NewProtocol")):
                    return 200, envelope(action, mapping_args(m)[3:])
            return 500, fault(714, "NoSuchEntryInArray")
        if action == "GetGenericPortMappingEntry":
            i = int(arg(body, "NewPortMappingIndex") or "0")
            if i < len(STATE["maps"]):
                return 200, envelope(action, mapping_args(STATE["maps"][i]))
            return 500, fault(713, "SpecifiedArrayIndexInvalid")
        return 200, envelope(action, [])


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *_):
        pass

    def reply(self, status, text, ctype):
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/rootDesc.xml":
            self.reply(200, DESC, "text/xml")
        else:
            self.reply(404, "", "text/plain")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode("latin-1")
        action = self.headers.get("SOAPAction", "").strip('"').split("#")[-1]
        status, text = soap(action, body)
        self.reply(status, text, 'text/xml; charset="utf-8"')


def ssdp(lan_ip, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", SSDP_PORT))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton(SSDP_GROUP) + socket.inet_aton(lan_ip))
    while True:
        data, peer = s.recvfrom(4096)
        text = data.decode("latin-1")
        if not text.startswith("M-SEARCH"):
            continue
        m = re.search(r"(?im)^ST:\s*(\S+)", text)
        st = m.group(1) if m else IGD
        ans = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: %s\r\nUSN: %s::%s\r\nEXT:\r\n"
               "SERVER: test/1.0 UPnP/1.1 gateway/1.0\r\nLOCATION: http://%s:%d/rootDesc.xml\r\n\r\n"
               % (st, UUID, st, lan_ip, port))
        s.sendto(ans.encode(), peer)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lan-ip", required=True)
    ap.add_argument("--ext-ip", default="")
    a = ap.parse_args()
    STATE["ext"] = a.ext_ip
    srv = http.server.ThreadingHTTPServer((a.lan_ip, 0), Handler)
    srv.daemon_threads = True
    port = srv.server_address[1]
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    threading.Thread(target=ssdp, args=(a.lan_ip, port), daemon=True).start()
    print(json.dumps({"port": port}), flush=True)
    for _ in sys.stdin:
        pass


if __name__ == "__main__":
    main()
