// cbrd_tool's streamer mode (see cbrd_tool_streamer.h). Prints
// {"event":"regcid","cid"} once the P2P server allocated the own CID; the
// callback runs on a transport thread, one printf a line.
#include "cbrd_tool_streamer.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "cbcd.h"
#include "cbrd_int.h"
#include "mecf.h"
#include "tras.h"
#include "tras_tool_flags.h"

namespace {

struct Streamer {
    bool on = false;
    bool up = false;
    bool baseUp = false;
    std::string localIp = "127.0.0.1";
    stru_TRAS_DEPLOY_CFG cfg{};
    bool cfgSet = false;
    std::unique_ptr<TrasToolFlags> flags;
    TrasToolFlags::Seeds seeds;
};
Streamer g_st;

TrasToolFlags &Flags() {
    if (!g_st.cfgSet) {
        Tras_DefaultDeployCfg(&g_st.cfg);
        g_st.cfg.ucUpnpEnable = 0;  // gateway discovery is a multicast on the host's network
        g_st.cfgSet = true;
    }
    if (!g_st.flags) g_st.flags = std::make_unique<TrasToolFlags>(g_st.cfg);
    return *g_st.flags;
}

void OnRegCid(uint64_t cid, const uint8_t *) {
    std::printf("{\"event\":\"regcid\",\"cid\":\"%llu\"}\n", static_cast<unsigned long long>(cid));
    std::fflush(stdout);
}

}  // namespace

bool CbrdToolStreamerFlag(const std::string &flag, const char *value) {
    if (flag == "--role") {
        if (std::string(value) != "streamer") return false;
        g_st.on = true;
        return true;
    }
    if (flag == "--local-ip") {
        g_st.localIp = value;
        return true;
    }
    return Flags().Take(flag, value, g_st.seeds);
}

bool CbrdToolStreamerOn() { return g_st.on; }

void CbrdToolStreamerBeforeStore() {
    if (g_st.on) Mecf_SetThreadless(true);
}

uint32_t CbrdToolStreamerUp() {
    if (!g_st.on) return 0;
    Flags().Finish(g_st.seeds);
    for (const auto &seed : g_st.seeds) seed();
    if (Tras_SetDeployCfg(&g_st.cfg) != 0 || Tras_Init(EN_TRAS_BASE_STREAMER) != 0) return 1;
    g_st.baseUp = true;
    Tras_SetServerCallback(nullptr, nullptr, &OnRegCid);
    CbrdSetCmdSend(nullptr);  // the module's replies: the transport's command channel
    if (Tras_SetLocalIp(g_st.localIp.c_str()) != 0 || Tras_Start() != 0 || Cbcd_Init() != 0 || Cbcd_Start() != 0)
        return 1;
    g_st.up = true;
    return 0;
}

void CbrdToolStreamerDown() {
    if (!g_st.on) return;
    // Commands stop coming in first; the base's threads end before the store.
    Cbcd_Stop();
    if (g_st.baseUp) Tras_Destroy();
    g_st.baseUp = false;
    Cbcd_Destroy();
    g_st.up = false;
}

bool CbrdToolStreamerCmd(const std::string &cmd, std::istringstream &in) {
    if (cmd != "peer") return false;
    unsigned long long cid = 0;
    in >> cid;
    const uint32_t type = g_st.up ? Tras_GetPeerSlotType(cid) : 0;
    std::printf("{\"cmd\":\"peer\",\"ret\":%u,\"slot\":%u}\n", g_st.up ? 0u : 1u, type);
    std::fflush(stdout);
    return true;
}
