#!/usr/bin/env python3
"""Writes devinfo_script.txt and devinfo_golden.txt: every device-information
and service setter with a new value, the same value again, and its refusals,
run through the store tool on a streamer with one peer (key id 300, version
unknown). Service rows run first without any service in the own service list,
then with all five ("srvsupport -1 31").

The expected lines come from the accessor rules written out here (signs,
dirty counters, announcements with their content bits and log texts per
member), not from running the store. Golden line:
"<set command> | rc | signs | dirty | calls | log".
Signs: certificate, camera, microphone, storage, WLAN, device information,
service. Dirty counters: certificate, ability, device information, service,
timestamps, engine status, business status, assist information.
"""
import json
import re
import os

OWN = "18446744073709551615"
PEER = "300"
DEVINF, SERVICE = 5, 6   # sign index and change type
F_DEVINF, F_SERVICE = 2, 3

state = {OWN: {"signs": [100] * 7, "dirty": [0] * 8}, PEER: {"signs": [0] * 7, "dirty": [0] * 8}}
script = []
golden = []


def routed(key, ctype, content):
    """Calls of a UI change routed for the key (the own record, or the peer
    of unknown version): push and upload."""
    need = 13 if key == OWN else 11
    return [f"Mecf_CmdAdd({key},1,1,{ctype},0,0)", f"Mecf_SyncAdd({key},{ctype},{content},{need})"]


def j(v):
    return json.dumps(v, separators=(",", ":"))


def emit(cmd, key, rc=0, sign=None, file=None, calls=(), log=(), record=True):
    """One set command: raise the key's counters as the rule says (signs in
    the own record only) and record the expected answer."""
    script.append("set " + cmd)
    if record:
        st = state[key]
        if sign is not None and key == OWN:
            st["signs"][sign] += 1
        if file is not None:
            st["dirty"][file] += 1
        for c in calls:
            # A queued upload of an engine block is noted in the engine-status
            # table, whose counter rises by 5.
            m = re.match(r"Mecf_SyncAdd\(\d+,(\d+),\d+,(\d+)\)", c)
            if m and 1 <= int(m.group(1)) <= 6 and int(m.group(2)) & 8:
                st["dirty"][5] += 5
        signs, dirt = j(st["signs"]), j(st["dirty"])
    else:
        signs = dirt = "null"
    golden.append(" | ".join([cmd, str(rc), signs, dirt, j(list(calls)), j(list(log))]))


def dev_change(cmd, key, log, content=None):
    """A device-information change: sign (own), dirty, DEV-INFO when a bit is given."""
    emit(cmd, key, sign=DEVINF, file=F_DEVINF, calls=routed(key, DEVINF, content) if content else (), log=[log])


def srv_change(cmd, key, log, content=None):
    emit(cmd, key, sign=SERVICE, file=F_SERVICE, calls=routed(key, SERVICE, content) if content else (), log=[log])


def same(cmd, key, log):
    emit(cmd, key, log=[log] if log else [])


# ---- versions, device id and location values: own record only ----
own_texts = [
    ("OsVersion", "13.1", 4, "OS Version", "CFG_OP OS Version Change From  To {v}", "CFG_OP Set The Same OS Version:{v} "),
    ("AppVersion", "2.5.0", 2, "APP Version", "CFG_OP APP Version Change From  To {v}",
     "CFG_OP SetThe Same APP Version:{v} "),
]
for name, tag, bit in [("DeviceId", "DEVICE ID", 16), ("CountryId", "COUNTRY ID", 64), ("AreaId", "AREA ID", 128),
                       ("RegionId", "REGION ID", 256), ("CityId", "CITY ID", 512), ("CountyId", "COUNTY ID", 1024),
                       ("ISPId", "ISP ID", 2048), ("DeviceIP", "DEVICE IP", 4096)]:
    own_texts.append((name, f"v-{bit}", bit, tag, f"CFG_OP [{OWN}] {tag} Change From  To {{v}}",
                      f"CFG_OP [{OWN}] Set The Same {tag} {{v}} "))
for name, value, bit, tag, change, same_text in own_texts:
    dev_change(f"{name} -1 {value}", OWN, change.format(v=value), bit)
    same(f"{name} -1 {value}", OWN, same_text.format(v=value))
    emit(f"{name} {PEER} {value}", PEER, rc=1, log=[f"CFG_OP {PEER} Cant Set {tag}"])
    emit(f"{name} -1 NULL", OWN, rc=2)
# Another key id is refused before its text is looked at.
emit(f"CountryId {PEER} NULL", PEER, rc=1, log=[f"CFG_OP {PEER} Cant Set COUNTRY ID"])

# ---- device name ----
name63 = "n" * 63
dev_change("DevName -1 hall", OWN, f"CFG_OP [{OWN}] Device Name Change From  To hall", 8)
same("DevName -1 hall", OWN, f"CFG_OP [{OWN}] Set The Same Device Name:hall ")
dev_change(f"DevName {PEER} yard", PEER, f"CFG_OP [{PEER}] Device Name Change From  To yard", 8)
emit(f'DevName {PEER} ""', PEER, rc=2, log=[f"CFG_OP [{PEER}] Set DevName: "])
emit(f"DevName {PEER} {'n' * 64}", PEER, rc=2, log=[f"CFG_OP [{PEER}] Set DevName:{'n' * 64} "])
emit(f"DevName {PEER} NULL", PEER, rc=2, log=[f"CFG_OP [{PEER}] Set DevName:(null) "])
dev_change(f"DevName {PEER} {name63}", PEER, f"CFG_OP [{PEER}] Device Name Change From yard To {name63}", 8)
same(f"DevName {PEER} {name63}", PEER, f"CFG_OP [{PEER}] Set The Same Device Name:{name63} ")
emit("DevName 999 x", "999", rc=2, record=False)
dev_change("200_DevName -1 porch", OWN, f"CFG_OP [{OWN}] Device Name Change From hall To porch")
same("200_DevName -1 porch", OWN, f"CFG_OP [{OWN}] Set The Same Device Name:porch ")
dev_change(f"200_DevName {PEER} shed", PEER, f"CFG_OP [{PEER}] Device Name Change From {name63} To shed")
emit('200_DevName -1 ""', OWN, rc=2, log=[f"CFG_OP [{OWN}] Set DevName: "])

# ---- bind mid: never announced ----
dev_change("BindMid -1 m1", OWN, f"CFG_OP [{OWN}] Bind Mid Change From  To m1")
same("BindMid -1 m1", OWN, f"CFG_OP [{OWN}] Set The Same Bind Mid:m1 ")
dev_change('BindMid -1 ""', OWN, f"CFG_OP [{OWN}] Bind Mid Change From m1 To ")
dev_change(f"BindMid {PEER} m2", PEER, f"CFG_OP [{PEER}] Bind Mid Change From  To m2")
emit(f"BindMid {PEER} {'m' * 64}", PEER, rc=2, log=[f"CFG_OP [{PEER}] Set Bind Mid:{'m' * 64} "])
emit(f"BindMid {PEER} NULL", PEER, rc=2)

# ---- language ----
dev_change("Language -1 2", OWN, f"CFG_OP [{OWN}] Languane Change From 0 To 2 ", 1)
same("Language -1 2", OWN, f"CFG_OP [{OWN}] Set The Same LANGUAGE:2 ")
dev_change(f"Language {PEER} 3", PEER, f"CFG_OP [{PEER}] Languane Change From 0 To 3 ", 1)

# ---- services, none in the own service list ----
emit("ServiceCloudFlag -1 0", OWN, rc=10, log=[f"CFG_OP [{OWN}] SERVICE CLOUD Not Support"])
srv_change("ServicePushFlag -1 1", OWN, f"CFG_OP [{OWN}] SERVICE PUSH Flag 0 To 1 ", 2)
same("ServicePushFlag -1 1", OWN, f"CFG_OP [{OWN}] Set The Same SERVICE PUSH Flag:1 ")
srv_change(f"ServicePushFlag {PEER} 1", PEER, f"CFG_OP [{PEER}] SERVICE PUSH Flag 0 To 1 ", 2)
srv_change("200_ServicePushFlag -1 0", OWN, f"CFG_OP [{OWN}] SERVICE PUSH Flag 1 To 0 ")
same("200_ServicePushFlag -1 0", OWN, f"CFG_OP [{OWN}] Set The Same SERVICE PUSH Flag:0 ")
srv_change(f"200_ServicePushFlag {PEER} 0", PEER, f"CFG_OP [{PEER}] SERVICE PUSH Flag 1 To 0 ")
srv_change("ServicePushToken -1 tok-1", OWN, f"CFG_OP [{OWN}] SERVICE PUSH Token *** To *** ", 2)
same("ServicePushToken -1 tok-1", OWN, f"CFG_OP [{OWN}] Set The Same SERVICE PUSH Token:*** ")
emit("ServicePushToken -1 NULL", OWN, rc=2)
srv_change("ServiceEmailFlag -1 1", OWN, f"CFG_OP [{OWN}] SERVICE EMAIL Flag 0 To 1 ", 4)
same("ServiceEmailFlag -1 1", OWN, f"CFG_OP [{OWN}] Set The Same SERVICE EMAIL Flag:1 ")
emit("200_ServiceEmailFlag -1 0", OWN, rc=10, log=[f"CFG_OP [{OWN}] SERVICE EMAIL Not Support"])
srv_change("ServiceEmailAddr -1 a@example.org", OWN, f"CFG_OP [{OWN}] SERVICE EMAIL Addr  To a@example.org ", 4)
same("ServiceEmailAddr -1 a@example.org", OWN, f"CFG_OP [{OWN}] Set The Same SERVICE EMAIL Addr:a@example.org ")
emit("ServiceEmailAddr -1 NULL", OWN, rc=2)
emit("200_ServiceEmailAddr -1 b@example.org", OWN, rc=10, log=[f"CFG_OP [{OWN}] SERVICE EMAIL Not Support"])
emit("200_ServiceEmailAddr -1 NULL", OWN, rc=2)
srv_change("ServiceMessageFlag -1 0", OWN, f"CFG_OP [{OWN}] SERVICE MESSAGE Flag 1 To 0 ", 8)
same("ServiceMessageFlag -1 0", OWN, f"CFG_OP [{OWN}] Set The Same SERVICE MESSAGE Flag:0 ")
srv_change("ServiceMessageMobile -1 5550100", OWN, f"CFG_OP [{OWN}] SERVICE MESSAGE Mobile  To 5550100 ", 8)
same("ServiceMessageMobile -1 5550100", OWN, f"CFG_OP [{OWN}] Set The Same SERVICE MESSAGE Mobile:5550100 ")
srv_change(f"ServiceMessageMobile {PEER} 5550199", PEER, f"CFG_OP [{PEER}] SERVICE MESSAGE Mobile  To 5550199 ", 8)
emit("ServiceMessageMobile 999 1", "999", rc=2, record=False)

# ---- services, all five in the own service list ----
script.append("srvsupport -1 31")
srv_change("ServiceCloudFlag -1 0", OWN, f"CFG_OP [{OWN}] SERVICE CLOUD Flag 1 To 0 ", 1)
same("ServiceCloudFlag -1 0", OWN, f"CFG_OP [{OWN}] Set The Same SERVICE CLOUD Flag:0 ")
emit(f"ServiceCloudFlag {PEER} 0", PEER, rc=10, log=[f"CFG_OP [{PEER}] SERVICE CLOUD Not Support"])
srv_change("200_ServiceEmailFlag -1 0", OWN, f"CFG_OP [{OWN}] SERVICE EMAIL Flag 1 To 0 ")
srv_change("200_ServiceEmailAddr -1 b@example.org", OWN,
           f"CFG_OP [{OWN}] SERVICE EMAIL Addr a@example.org To b@example.org ")
same("200_ServiceEmailAddr -1 b@example.org", OWN, f"CFG_OP [{OWN}] Set The Same SERVICE EMAIL Addr:b@example.org ")

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "devinfo_script.txt"), "w") as f:
    f.write("\n".join(script) + "\n")
with open(os.path.join(here, "devinfo_golden.txt"), "w") as f:
    f.write("\n".join(golden) + "\n")
