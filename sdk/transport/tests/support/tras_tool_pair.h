// A streamer and a viewer tras_tool through the P2P test server, the viewer
// subscribed and both tunnels up over a local slot, or with the server
// withholding the addresses, over the tunnel relay it orders (tests that
// define TRAS_TOOL_PATH).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "cos_test_dir.h"
#include "tras_services.h"
#include "tras_tool_proc.h"

inline bool TrasPollFor(ToolProc &tool, const std::string &cmd, const std::string &text) {
    for (int i = 0; i < 200; ++i) {
        if (tool.Cmd(cmd).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The CID the server allocated to the tool, "" when none came.
inline std::string TrasRegCid(ToolProc &tool) {
    for (int i = 0; i < 200; ++i) {
        const std::string s = tool.Cmd("server");
        if (s.find("EN_TRAS_SERVER_STATE_ALLOCTED") != std::string::npos && s.find("\"cid\":\"0\"") == std::string::npos) {
            const size_t at = s.find("\"cid\":\"") + 7;
            return s.substr(at, s.find('"', at) - at);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
}

// Starts a tool on loopback (init, local address, start) and waits for its
// registration: its CID, "" when it gave no first answer or got no CID.
inline std::string TrasStartRegistered(ToolProc &tool) {
    if (tool.Cmd("init").empty()) return "";
    tool.Cmd("localip 127.0.0.1");
    tool.Cmd("start");
    return TrasRegCid(tool);
}

// The event line of a stream state.
inline std::string TrasStreamState(const std::string &cid, const std::string &channel, int st, int code) {
    return "{\"event\":\"stream\",\"cid\":\"" + cid + "\",\"channel\":" + channel + ",\"state\":" + std::to_string(st) +
           ",\"code\":" + std::to_string(code) + "}";
}

// The best slot's type in a tool's "tunnel" answer, 0 when none.
inline int TrasBestType(ToolProc &tool, const std::string &cid) { return JsonInt(tool.Cmd("tunnel " + cid), "bestType"); }

struct TrasToolPair {
    // Set before Start: the server withholds the addresses and orders a
    // relay, and the viewer sends no LAN search, so that only the relay
    // slot can come up.
    bool relay = false;
    std::unique_ptr<TrasServices> svc;
    std::unique_ptr<ToolProc> streamer;
    std::unique_ptr<ToolProc> viewer;
    std::string s;  // the streamer's CID
    std::string v;  // the viewer's CID

    // Brings both up under DIR; call with ASSERT_NO_FATAL_FAILURE.
    void Start(const CosTestDir &dir) {
        svc = std::make_unique<TrasServices>("k", dir.path());
        ASSERT_NE(0, svc->p2pPort);
        const std::string comm = "127.0.0.1:" + std::to_string(svc->p2pPort);
        std::vector<std::string> viewerArgs = {"--role", "viewer", "--work", dir.Sub("vw"), "--cache", dir.Sub("vc"),
                                               "--authed", "1", "--comm-addr", comm};
        if (relay) {
            ASSERT_NE(std::string::npos, svc->P2pControl("{\"cmd\": \"withhold\", \"on\": true}").find("\"ok\": true"));
            viewerArgs.insert(viewerArgs.end(), {"--lan-broadcast", "none"});  // no address: no search
        }
        streamer = std::make_unique<ToolProc>(std::vector<std::string>{
            "--role", "streamer", "--work", dir.Sub("sw"), "--cache", dir.Sub("sc"), "--authed", "1", "--comm-addr", comm});
        viewer = std::make_unique<ToolProc>(viewerArgs);
        for (ToolProc *t : {streamer.get(), viewer.get()}) {
            ASSERT_NE("", t->Cmd("init"));
            t->Cmd("localip 127.0.0.1");
            t->Cmd("start");
        }
        s = TrasRegCid(*streamer);
        v = TrasRegCid(*viewer);
        ASSERT_NE("", s);
        ASSERT_NE("", v);
        // The test server hands a subscriber only the publications it holds.
        auto published = [&] {
            for (const std::string &l : svc->P2pLog()) {
                if (l.find("\"msg\": \"publication\", \"kind\": 2") != std::string::npos &&
                    l.find("\"from\": " + s + "}") != std::string::npos) {
                    return true;
                }
            }
            return false;
        };
        for (int i = 0; i < 200 && !published(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(published());
        viewer->Cmd("peerauth " + s);
        ASSERT_EQ("{\"cmd\":\"sub\",\"ret\":0}", viewer->Cmd("sub " + s + " secret 0"));
        const std::string viewerSlot = relay ? "\"bestType\":16" : "\"bestType\":1";
        ASSERT_TRUE(TrasPollFor(*viewer, "tunnel " + s, viewerSlot));
        ASSERT_TRUE(TrasPollFor(*streamer, "tunnel " + v,
                                relay ? "EN_TRAS_PEER_STATE_PROC\",\"bestType\":16" : "EN_TRAS_PEER_STATE_PROC\",\"bestType\":"));
    }

    // A live stream of the streamer's camera 0, stream 0 and microphone 0,
    // asked for by the viewer and accepted; the viewer's channel id and the
    // streamer's, or "" after a failure.
    void OpenLive(std::string *vch, std::string *sch) {
        const std::string live = viewer->Cmd("live " + s + " 0 0 0");
        ASSERT_EQ(0, JsonInt(live, "ret"));
        *vch = std::to_string(JsonInt(live, "channel"));
        const std::string req = streamer->WaitLine("{\"event\":\"stream\",\"cid\":\"" + v + "\"");
        *sch = std::to_string(JsonInt(req, "channel"));
        ASSERT_EQ(0, JsonInt(streamer->Cmd("accept " + v + " " + *sch + " 1"), "ret"));
        ASSERT_TRUE(viewer->WaitFor(TrasStreamState(s, *vch, 2, 0)));
    }
};
