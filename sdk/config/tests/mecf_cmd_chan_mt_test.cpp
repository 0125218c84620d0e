// Peer commands over the loopback configuration channel: a python3 peer
// speaking the channel's datagrams to a store in this process, and two store
// tools (a device and a viewer) keeping each other's copies in step.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mecf_cfgchan.h"
#include "mecf_test_util.h"

namespace {

constexpr uint64_t kDevice = 1001;
constexpr uint64_t kViewer = 2002;

// The python3 peer (CID 2002): sends each command of the list as one
// datagram, then prints every answer (MD 2 or 5) that arrives within five
// seconds of the last send as one JSON line.
const char *const kPeerScript = R"PY(
import json, os, socket, struct, sys, time
dev_port, port_file, same_hs = int(sys.argv[1]), sys.argv[2], sys.argv[3]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
with open(port_file + ".tmp", "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename(port_file + ".tmp", port_file)

def send(cid, text):
    s.sendto(struct.pack("<Q", cid) + text.encode(), ("127.0.0.1", dev_port))

def push(cid, mid, ut, ct):
    return json.dumps({"MD": 1, "CID": str(cid), "ID": str(mid), "UT": str(ut), "RT": "1", "CT": ct},
                      separators=(",", ":"))

def get(mid, ut, hs, size=0):
    t = json.dumps({"MD": 4, "CID": "2002", "ID": str(mid), "UT": str(ut), "HS": hs}, separators=(",", ":"))
    return t + " " * (size - len(t)) if size else t

send(2002, push(1001, 11, 5, {"name": "hall", "language": "3", "bind_mid": "m9", "country_id": "c9"}))
send(2002, push(1001, 12, 0, {"cpass": "stolen", "user": "eve", "auth_serv": "evil"}))
send(2002, push(1001, 13, 7, {"business": {"B_X": {}}}))
send(2002, push(2003, 14, 5, {"name": "other"}))
send(2002, push(18446744073709551615, 15, 5, {"name": "all"}))
send(5005, push(1001, 16, 5, {"name": "stranger"}))
send(2002, get(17, 6, same_hs))
send(2002, get(18, 6, "x"))
send(2002, get(19, 4, "y", 3999))
send(2002, get(20, 3, "z", 4000))
s.settimeout(0.2)
end = time.time() + 5
while time.time() < end:
    try:
        data, _ = s.recvfrom(65535)
    except socket.timeout:
        continue
    msg = json.loads(data[8:].decode())
    if msg.get("MD") in (2, 5):
        print(json.dumps({"from": struct.unpack("<Q", data[:8])[0], "msg": msg}, separators=(",", ":")))
)PY";

// One answer line of the peer: {"from":CID,"msg":{...}}.
class MecfJsonView {
public:
    explicit MecfJsonView(const std::string &line) : root_(iTrd_Json_Parse(line.c_str())) {}
    ~MecfJsonView() { iTrd_Json_Delete(root_); }
    MecfJsonView(const MecfJsonView &) = delete;
    MecfJsonView &operator=(const MecfJsonView &) = delete;
    uint64_t Num(const char *key) const {
        double d = 0;
        iTrd_Json_GetDouble(iTrd_Json_GetObjectItem(root_, key), &d);
        return static_cast<uint64_t>(d);
    }
    // A member of "msg" as text (a string's value, else the printed value).
    std::string Msg(const char *key) const {
        const ITRD_JSON *item = iTrd_Json_GetObjectItem(iTrd_Json_GetObjectItem(root_, "msg"), key);
        if (item == nullptr) return "";
        const char *s = nullptr;
        if (iTrd_Json_ItemType(item) == EN_ITRD_JSON_STRING && iTrd_Json_GetString(item, &s) == COS_OK) return s;
        char *p = iTrd_Json_Print(item);
        std::string out = p != nullptr ? p : "";
        iTrd_Json_Free(p);
        return out;
    }

private:
    ITRD_JSON *root_;
};

class MecfCmdChanTest : public MecfPeerFileTest {
protected:
    void SetUp() override {
        MecfPeerFileTest::SetUp();
        ASSERT_EQ(Mecf_ParamSet_Cid(kDevice, "cp"), COS_OK);
        ASSERT_NE(AddPeer(kViewer, "3.3.1"), nullptr);
        ASSERT_EQ(Mecf_SetAuthStatus(kViewer, 1, 0), COS_OK);
        ASSERT_EQ(mecf_cfgchan::Start(0, &port_), COS_OK);
        ASSERT_EQ(Mecf_Cmd_Init(), COS_OK);
    }
    void TearDown() override {
        Mecf_Cmd_Destroy();
        mecf_cfgchan::Stop();
        MecfPeerFileTest::TearDown();
    }
    std::string Md5(const char *name) {
        return CosRunTool("md5sum < " + sys_own_ + "/" + name + ".db").out;
    }
    uint16_t port_ = 0;
    std::string sys_own_;
};

TEST_F(MecfCmdChanTest, PythonPeerWithinItsRights) {
    char dir[MECF_PATH_LEN];
    ASSERT_EQ(Mecf_GetPath(MECF_KEYID_OWNER, EN_MECF_CFG_KIND_ENG, dir), COS_OK);
    sys_own_ = dir;
    ASSERT_EQ(Mecf_SyncFileEngSupport(MECF_KEYID_OWNER, R"({"business":{"B_TIMERECORD":{}}})"), COS_OK);
    ASSERT_EQ(Mecf_SyncFileEngCertificate(&g_stMecfMgr.stOwnerInf), COS_OK);
    const std::string certMd5 = Md5("cfg_eng_certificate");
    const std::string supportMd5 = Md5("cfg_eng_support");
    ASSERT_FALSE(certMd5.empty());
    char hs[MECF_CMD_SIGN_LEN];
    ASSERT_EQ(Mecf_ParamGet_Sign(MECF_KEYID_OWNER, EN_MECF_CFG_TYPE_SERVICE, hs), COS_OK);

    const std::string script = dir_.Sub("peer.py");
    const std::string portFile = dir_.Sub("peer.port");
    std::ofstream(script) << kPeerScript;
    std::atomic<bool> done{false};
    CosToolResult r;
    std::thread peer([&] {
        r = CosRunTool(CosPython() + " " + script + " " + std::to_string(port_) + " " + portFile + " " + hs);
        done = true;
    });
    // The store's passes run here while the peer talks.
    bool portSet = false;
    while (!done) {
        if (!portSet) {
            std::ifstream in(portFile);
            uint32_t p = 0;
            if (in >> p) {
                mecf_cfgchan::SetPeer(kViewer, static_cast<uint16_t>(p));
                portSet = true;
            }
        }
        Mecf_CmdProc(&g_stMecfMgr);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    peer.join();
    ASSERT_EQ(r.status, 0) << r.out << CosRunTool("cat " + portFile).out;

    // Answers by message id.
    std::map<std::string, std::string> rt;
    std::map<std::string, std::string> md;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        MecfJsonView v(line);
        EXPECT_EQ(v.Num("from"), kDevice) << line;
        const std::string id = v.Msg("ID");
        EXPECT_EQ(rt.count(id), 0u) << "answered twice: " << line;
        rt[id] = v.Msg("RT");
        md[id] = v.Msg("MD");
        if (md[id] == "5") {
            EXPECT_NE(v.Msg("CT"), "") << line;
        }
    }
    EXPECT_EQ(rt, (std::map<std::string, std::string>{{"11", "0"}, {"12", "3"}, {"13", "3"}, {"18", "1"},
                                                       {"19", "1"}}))
        << r.out;
    EXPECT_EQ(md["11"], "2");
    EXPECT_EQ(md["18"], "5");
    stru_MECF_KEYID_INF &own = g_stMecfMgr.stOwnerInf;
    EXPECT_STREQ(own.stDevInf.name, "hall");
    EXPECT_EQ(own.stDevInf.language, 3u);
    EXPECT_STREQ(own.stDevInf.bind_mid, "");
    EXPECT_STREQ(own.stDevInf.country_id, "");
    Mecf_SyncFileFlushDirty();
    EXPECT_EQ(Md5("cfg_eng_certificate"), certMd5);
    EXPECT_EQ(Md5("cfg_eng_support"), supportMd5);
}


// Two free UDP ports on 127.0.0.1 (bound once and released).
std::vector<uint16_t> FreePorts(int n) {
    std::vector<int> fds;
    std::vector<uint16_t> ports;
    for (int i = 0; i < n; ++i) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            ADD_FAILURE() << "no free port";
        }
        fds.push_back(fd);
        ports.push_back(ntohs(a.sin_port));
    }
    for (int fd : fds) close(fd);
    return ports;
}

// A device (1001) and a viewer (2002), each a threaded store tool on its own
// loopback channel port, each the other's peer of version 3.3.1 with
// authentication status 1. Both come on line (handshakes), then the viewer
// renames camera 0 of its copy of the device.
TEST(MecfCmdToolPair, ViewerRenamesTheDevicesCamera) {
    CosTestDir dir;
    const std::vector<uint16_t> ports = FreePorts(2);
    const std::string dev = std::to_string(ports[0]), view = std::to_string(ports[1]);
    auto script = [&](const std::string &name, const std::string &body) {
        const std::string path = dir.Sub(name);
        std::ofstream(path) << body;
        return path;
    };
    // Both are on version 3.3.1 themselves, so that their handshake
    // answers keep each other's class.
    const std::string devScript = script(
        "device.txt", "init " + dir.Sub("dev") +
                          " 0 COMPANY APP\ncid 1001\nset SDKVersion -1 3.3.1\nset CamCount 1\nregist 1\n"
                          "add 2002 1\nversion 2002 3.3.1\nauth 2002 1\nreg 40 B_TIMERECORD x\npeer 2002=" +
                          view + "\ncmd init\nsetonline 2002 1\nuntil 15000 door get CamName -1 0\nsleep 3000\n");
    const std::string viewScript = script(
        "viewer.txt", "init " + dir.Sub("view") +
                          " 1 COMPANY APP\ncid 2002\nset SDKVersion -1 3.3.1\nregist 1\nadd 1001 0\n"
                          "version 1001 3.3.1\nauth 1001 1\nreg 40 B_TIMERECORD y\npeer 1001=" +
                          dev +
                          "\nset 200_CamCount 1001 1\ncmd init\nsetonline 1001 1\nsleep 3000\n"
                          "set CamName 1001 0 door\nsleep 6000\nget CamName 1001 0\n");
    CosToolResult devOut, viewOut;
    std::thread d([&] { devOut = CosRunTool(std::string(MECF_TOOL_PATH) + " --threaded --cfgchan " + dev + " " +
                                            devScript + " | jq -c -s '.'"); });
    std::thread v([&] { viewOut = CosRunTool(std::string(MECF_TOOL_PATH) + " --threaded --cfgchan " + view + " " +
                                             viewScript + " | jq -c -s '.'"); });
    d.join();
    v.join();
    ASSERT_EQ(devOut.status, 0) << devOut.out;
    ASSERT_EQ(viewOut.status, 0) << viewOut.out;
    auto grep = [&](const std::string &who, const std::string &pattern) {
        return std::stoi(
            CosRunTool("cat " + dir.Sub(who) + "/log/qox_run_*.log | grep -c -- '" + pattern + "' || true").out);
    };
    // Coming on line: seven engine GETs and one for the unit with an upload hook.
    EXPECT_EQ(grep("dev", "MECF_CMD \\[2002\\] Add .* \\[GET\\] ENG"), 7);
    EXPECT_EQ(grep("dev", "MECF_CMD \\[2002\\] Add .* \\[GET\\] BUS"), 1);
    EXPECT_EQ(grep("dev", "MECF_CMD \\[2002\\] HandShake"), 1);
    EXPECT_EQ(grep("view", "MECF_CMD \\[1001\\] HandShake"), 1);
    // The device took the name, answered 0, queued its upload and a broadcast.
    // The viewer renames 3 s after its start; the device has the name within 5 s of that.
    const std::string waited =
        CosRunTool("echo '" + devOut.out + "' | jq '.[] | select(.cmd == \"until\") | .waited'").out;
    ASSERT_FALSE(waited.empty()) << devOut.out;
    EXPECT_LT(std::stod(waited), 8000) << devOut.out;
    EXPECT_GE(grep("dev", "RECV:PUSH CID:1001 .* UT:1 "), 1);
    EXPECT_GE(grep("dev", "SEND \\[2002\\] .* SEND:PUSH-RSP CID:1001 .* UT:1 PID:0 RT:0"), 1);
    EXPECT_GE(grep("dev", "Need To SYNC:\\[CAM-INFO\\]"), 1);
    // The viewer's push is over; the device's broadcast reached it.
    EXPECT_GE(grep("view", "MECF_CMD 1001 .* CMD TYPE:1  Content:1 Is Over"), 1);
    EXPECT_GE(grep("view", "RECV RECV 1001 PUSH Not Need RSP"), 1);
    EXPECT_NE(viewOut.out.find(R"({"cmd":"get","text":"door","rc":0})"), std::string::npos) << viewOut.out;
}

}  // namespace
