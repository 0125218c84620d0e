#!/usr/bin/env python3
"""Writes param_script.txt and param_golden.txt: every certificate and ability
setter with a new value, the same value again, and its refusals, run through
the store tool on a streamer with one peer (key id 300, version unknown).

The expected lines come from the accessor rules written out here (signs,
dirty counters, announcements and log texts per member), not from running the
store. Golden line: "<set command> | rc | signs | dirty | calls | log".
Signs: certificate, camera, microphone, storage, WLAN, device information,
service. Dirty counters: certificate, ability, device information, service,
timestamps, engine status, business status, assist information.
"""
import json
import re
import os

OWN = "18446744073709551615"
PEER = "300"
CERT, CAM, MIC, STORAGE, WLAN = 0, 1, 2, 3, 4
F_CERT, F_ABI = 0, 1

state = {
    OWN: {"signs": [100] * 7, "dirty": [0] * 8, "class": 0},
    PEER: {"signs": [0] * 7, "dirty": [0] * 8, "class": 0},
}
script = []
golden = []


def routed(key, ctype, content=0):
    """Calls of a UI change routed for the key: push and/or upload."""
    if key == OWN:
        need = 13
    else:
        cls = state[key]["class"]
        need = 9 if cls in (1, 2, 3) else 3 if cls == 4 else 11
    out = []
    if need & 6:
        out.append(f"Mecf_CmdAdd({key},1,1,{ctype},0,0)")
    if need & 8:
        out.append(f"Mecf_SyncAdd({key},{ctype},{content},{need})")
    return out


def change(key, ctype):
    return [f"listener_change({key},{ctype},0)"]


def emit(cmd, key, rc=0, sign=None, sign_any=False, file=None, dirty=1, calls=(), log=(), record=True):
    """One set command: raise the key's counters as the rule says and record
    the expected answer."""
    script.append("set " + cmd)
    if record:
        st = state[key]
        if sign is not None and (key == OWN or sign_any):
            st["signs"][sign] += 1
        if file is not None:
            st["dirty"][file] += dirty
        for c in calls:
            # A queued upload of an engine block is noted in the engine-status
            # table, whose counter rises by 5.
            m = re.match(r"Mecf_SyncAdd\(\d+,(\d+),\d+,(\d+)\)", c)
            if m and 1 <= int(m.group(1)) <= 6 and int(m.group(2)) & 8:
                st["dirty"][5] += 5
        signs, dirt = json.dumps(st["signs"], separators=(",", ":")), json.dumps(st["dirty"], separators=(",", ":"))
    else:
        signs = dirt = "null"
    golden.append(" | ".join([cmd, str(rc), signs, dirt, json.dumps(list(calls), separators=(",", ":")),
                              json.dumps(list(log), separators=(",", ":"))]))


def num_pair(cmd_new, key, text_new, text_same, **rule):
    emit(cmd_new, key, log=[text_new], **rule)
    emit(cmd_new, key, log=[text_same] if text_same else [])


# ---- certificate ----
emit(f"Cid 55 pw-a", OWN, sign=CERT, file=F_CERT, calls=change(OWN, 0), log=["CFG_OP Owner Cid:55  CPASS:***"])
emit(f"Cid 55 pw-a", OWN, log=["CFG_OP Owner Cid:55  CPASS:***"])
emit("Cid 55 NULL", OWN, rc=2)
emit("Symbol sym1", OWN, sign=CERT, file=F_CERT, calls=change(OWN, 8), log=["CFG_OP Owner Symbol:sym1"])
emit("Symbol sym1", OWN, log=["CFG_OP Owner Symbol:sym1"])
emit("Symbol NULL", OWN, rc=2)
emit("CompanyId co1", OWN, log=["CFG_OP Owner pucCompanyId:co1"])
emit("CompanyId co1", OWN, log=["CFG_OP Owner pucCompanyId:co1"])
emit("CompanyKey key1", OWN, log=["CFG_OP "])
emit("CompanyKey key1", OWN, log=["CFG_OP "])
emit("AppId app1", OWN, file=F_CERT, log=["CFG_OP "])
emit("AppId app1", OWN, log=["CFG_OP "])
emit("RegistFlag 1", OWN, sign=CERT, file=F_CERT, dirty=5, calls=routed(OWN, 0),
     log=["CFG_OP Set RegistFlag:1", "CFG_OP RegistFlag Change From:0 To:1"])
emit("RegistFlag 1", OWN, log=["CFG_OP Set RegistFlag:1"])
for _ in range(2):
    emit("RegistFlag 3", OWN, file=F_CERT, dirty=5, calls=change(OWN, 8), log=["CFG_OP Set RegistFlag:3"])
num_pair("AuthChangeFlag 1", OWN, "CFG_OP AuthChangeFlag Change From:0 To:1", "CFG_OP Set The Same AuthChangeFlag:1",
         sign=CERT, file=F_CERT, dirty=5, calls=routed(OWN, 0))
num_pair(f"OsType -1 3", OWN, f"CFG_OP [{OWN}] OsType Change From:0 To:3", f"CFG_OP [{OWN}] Set The Same OsType:3",
         sign=CERT, file=F_CERT, calls=routed(OWN, 0))
num_pair(f"OsType {PEER} 3", PEER, f"CFG_OP [{PEER}] OsType Change From:0 To:3",
         f"CFG_OP [{PEER}] Set The Same OsType:3", sign=CERT, file=F_CERT)
num_pair("200_OsType -1 4", OWN, "CFG_OP OsType Change From:3 To:4", "CFG_OP Set The Same OsType:4", sign=CERT,
         file=F_CERT)
num_pair(f"200_OsType {PEER} 4", PEER, "CFG_OP OsType Change From:3 To:4", "CFG_OP Set The Same OsType:4",
         sign=CERT, file=F_CERT)
num_pair("Region -1 2 3", OWN, f"CFG_OP [{OWN}] Region Change From 0 0 To 2 3", "CFG_OP Set The Same Region:2  3",
         sign=CERT, file=F_CERT, calls=routed(OWN, 0))
num_pair(f"Region {PEER} 2 3", PEER, f"CFG_OP [{PEER}] Region Change From 0 0 To 2 3",
         "CFG_OP Set The Same Region:2  3", sign=CERT, sign_any=True, file=F_CERT, calls=routed(PEER, 0))
num_pair("CloudAddr -1 c.example", OWN, f"CFG_OP [{OWN}] Set CloudAddr From: To c.example",
         f"CFG_OP [{OWN}] Set The Same Cloud Addr :c.example", sign=CERT, file=F_CERT, calls=routed(OWN, 0))
num_pair(f"CloudAddr {PEER} c.example", PEER, f"CFG_OP [{PEER}] Set CloudAddr From: To c.example",
         f"CFG_OP [{PEER}] Set The Same Cloud Addr :c.example", sign=CERT, file=F_CERT, calls=routed(PEER, 0))
emit(f"CloudAddr {PEER} NULL", PEER, rc=2)
for name, value in [("AuthAddr", "a.example"), ("CommAddr", "m.example"), ("InfoAddr", "i.example"),
                    ("UserAddr", "u.example"), ("PushAddr", "p.example")]:
    num_pair(f"{name} -1 {value}", OWN, f"CFG_OP [{OWN}] Set :{value}", None, sign=CERT, file=F_CERT,
             calls=routed(OWN, 0))
num_pair(f"InfoAddr {PEER} i.example", PEER, f"CFG_OP [{PEER}] Set :i.example", None, sign=CERT, file=F_CERT,
         calls=routed(PEER, 0))
emit("SDKVersion -1 3.3.1", OWN, sign=CERT, file=F_CERT, calls=routed(OWN, 0) + change(OWN, 0),
     log=[f"CFG_OP [{OWN}] SDK Version Change From  To 3.3.1"])
emit("SDKVersion -1 3.3.1", OWN, log=[f"CFG_OP [{OWN}] Set The Same SDK Version:3.3.1"])
emit("SDKVersion -1 3.3.2", OWN, sign=CERT, file=F_CERT,
     calls=["Tras_SetDevBaseInfChgFlag()"] + routed(OWN, 0) + change(OWN, 0),
     log=[f"CFG_OP [{OWN}] SDK Version Change From 3.3.1 To 3.3.2"])
emit("SDKVersion 999 3.0.0", "999", rc=2, record=False)
emit("User alice pw-u1", OWN, sign=CERT, file=F_CERT, calls=["Tras_SetUsrInfo(alice,***)"] + change(OWN, 0),
     log=["CFG_OP User Change From ZQQZ Pwd:*** To ZQaliceQZ Pwd:***",
          "CFG_OP User Changed But Have Not Support Cloud"])
emit("User alice pw-u1", OWN, log=["CFG_OP Set The Same User:ZQaliceQZ Pwd:***"])
emit("User alice pw-u2", OWN, sign=CERT, file=F_CERT, calls=["Tras_SetUsrInfo(alice,***)"] + change(OWN, 0),
     log=["CFG_OP User Change From ZQaliceQZ Pwd:*** To ZQaliceQZ Pwd:***",
          "CFG_OP User Changed But Have Not Support Cloud"])
emit(f"PeerUser {PEER} bob pw-p1", PEER, log=[f"CFG_OP [{PEER}] Peer User Change From ZQQZ Pwd:*** To ZQbobQZ Pwd:***"])
emit(f"PeerUser {PEER} bob pw-p1", PEER, log=[f"CFG_OP [{PEER}] Set The Same Peer User:ZQbobQZ Pwd:***"])
emit("PeerUser -1 bob pw-p1", OWN, rc=1)

# ---- ability ----
num_pair("CamCount 3", OWN, "CFG_OP Cam Count Change From 1 To 3", "CFG_OP Set The Same Cam Count:3 ", sign=CAM,
         file=F_ABI, calls=routed(OWN, 1))
emit("CamCount 9", OWN, rc=2, log=["CFG_OP Cam Count:9 "])
num_pair(f"200_CamCount {PEER} 2", PEER, "CFG_OP Cam Count Change From 1 To 2", "CFG_OP Set The Same Cam Count:2 ",
         sign=CAM, file=F_ABI)
num_pair("200_CamCount -1 4", OWN, "CFG_OP Cam Count Change From 3 To 4", "CFG_OP Set The Same Cam Count:4 ",
         sign=CAM, file=F_ABI)
num_pair("CamName -1 1 door", OWN, f"CFG_OP [{OWN}] Cam[1] Name Change From  To door",
         f"CFG_OP [{OWN}] Set The Same Cam[1] Name:door. ", sign=CAM, file=F_ABI, calls=routed(OWN, 1))
num_pair(f"CamName {PEER} 1 yard", PEER, f"CFG_OP [{PEER}] Cam[1] Name Change From  To yard",
         f"CFG_OP [{PEER}] Set The Same Cam[1] Name:yard. ", sign=CAM, file=F_ABI, calls=routed(PEER, 1))
emit(f"CamName {PEER} 2 x", PEER, rc=1, log=[f"CFG_OP [{PEER}] Set Cam[2] Name:x. But Cam Count is 2 "])
num_pair("200_CamName -1 2 hall", OWN, f"CFG_OP [{OWN}] Cam[2] Name Change From  To hall",
         f"CFG_OP [{OWN}] Set The Same Cam[2] Name:hall. ", sign=CAM, file=F_ABI)
num_pair("CamStreamCount 7 2", OWN, "CFG_OP Cam[7] Stream Count Change From 0 To 2",
         "CFG_OP Set The Same Cam[7] Stream Count:2 ", sign=CAM, file=F_ABI, calls=routed(OWN, 1))
emit("CamStreamCount 8 1", OWN, rc=2, log=["CFG_OP Cam Index:8 StreamCount:1"])
emit("CamStreamCount 0 3", OWN, rc=2, log=["CFG_OP Cam Index:0 StreamCount:3"])
num_pair(f"200_CamStreamCount {PEER} 0 1", PEER, "CFG_OP Cam[0] Stream Count Change From 0 To 1",
         "CFG_OP Set The Same Cam[0] Stream Count:1 ", sign=CAM, file=F_ABI)
num_pair("CamDefinition 5 9", OWN, "CFG_OP Cam[5] Definition Change From 0 To 9",
         "CFG_OP Set The Same Cam[5] Definition:9 ", sign=CAM, file=F_ABI, calls=routed(OWN, 1))
emit("CamDefinition 8 1", OWN, rc=2, log=["CFG_OP Cam Index:8 "])
num_pair("CamProperty 0 1 0 0 0 0", OWN,
         "CFG_OP Cam[0] PTZMOVE:[0->1] TORCH:[0->0] ROTATE:[0->0] STREAM:[0->0] YUV:[0->0]",
         "CFG_OP Set The Same Cam[0] PTZMOVE:1 TORCH:0 ROTATE:0 STREAM:0 YUV:0", sign=CAM, file=F_ABI,
         calls=routed(OWN, 1))
emit("CamProperty 8 1 1 1 1 1", OWN, rc=2, log=["CFG_OP Cam Index:8 "])
for name, tag, value in [("CamPtzMove", "PTZMOVE", 1), ("CamTorchMode", "TORCH", 1), ("CamRotateMode", "ROTATE", 2),
                         ("CamStreamType", "STREAM", 3), ("CamYUV420Mode", "YUV", 1)]:
    num_pair(f"{name} 1 {value}", OWN, f"CFG_OP Cam[1] {tag}:[0->{value}]", f"CFG_OP Set The Same Cam[1] {tag}:{value}",
             sign=CAM, file=F_ABI, calls=routed(OWN, 1))
    emit(f"{name} 8 1", OWN, rc=2, log=["CFG_OP Cam Index:8 "])
num_pair("MicCount 0", OWN, "CFG_OP Mic Count Change From 1 To 0", "CFG_OP Set The Same Mic Count:0 ", sign=MIC,
         file=F_ABI, calls=routed(OWN, 2))
emit("MicCount 2", OWN, rc=2, log=["CFG_OP Mic Count:2 "])
num_pair("StorageMode 1", OWN, "CFG_OP Storage Mode Change From 2 To 1", "CFG_OP Set The Same Storage Mode:1 ",
         sign=STORAGE, file=F_ABI, calls=routed(OWN, 3))
num_pair("WLANMode 2", OWN, "CFG_OP WLAN Mode Change From 0 To 2", "CFG_OP Set The Same WLAN Mode:2 ", sign=WLAN,
         file=F_ABI, calls=routed(OWN, 4))

# ---- the peer's version last: it changes the peer's routing class ----
emit(f"SDKVersion {PEER} 3.3.0", PEER, file=F_CERT, calls=[f"Mecf_NtyQuery({PEER},BUSINESS)"] + change(PEER, 0),
     log=[f"CFG_OP [{PEER}] SDK Version Change From  To 3.3.0"])

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "param_script.txt"), "w") as f:
    f.write("\n".join(script) + "\n")
with open(os.path.join(here, "param_golden.txt"), "w") as f:
    f.write("\n".join(golden) + "\n")
