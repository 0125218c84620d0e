// An uploaded cloud event read back two ways and compared: from the bodies
// the upload server stored (the slice checker: the MD5 of each video frame,
// the audio bytes) and through the SDK's viewer, cbmd_tool with cloud
// version 'b', against the same local services (the HTTP service answers
// the event details from the file informations it was sent).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cbrd_tool_util.h"
#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "cos_test_file.h"
#include "tras_child.h"
#include "tras_services.h"

// Stored files of the slices whose file information names eid, in the
// event's "index" order. upDir: the upload server's folder.
inline std::vector<std::string> CbrdStoredSlices(const std::vector<std::string> &fileInfos, const std::string &upDir,
                                                 const std::string &eid) {
    std::vector<std::pair<int, std::string>> named;  // (index, name)
    for (const std::string &info : fileInfos) {
        const std::string at = CbrdJq(info, "[.event_list[] | select(.eid == \"" + eid + "\") | .index][0]");
        if (at == "null" || at.empty()) continue;
        const std::string name = CbrdJq(info, ".name");
        named.emplace_back(std::stoi(at), name.substr(1, name.size() - 2));
    }
    std::sort(named.begin(), named.end());
    std::vector<std::string> files;
    const std::vector<std::string> log = CbrdLines(CosReadFile<std::string>(upDir + "/upload.jsonl"));
    for (const auto &[index, name] : named) {
        std::string file;
        for (const std::string &l : log)
            if (l.find("\"PUT\"") != std::string::npos && CbrdJq(l, ".path | split(\"?\")[0]") == "\"" + name + "\"")
                file = CbrdJq(l, ".file");
        if (!file.empty()) files.push_back(upDir + "/store/" + file.substr(1, file.size() - 2));
    }
    return files;
}

// Plays the event of device cid with cbmd_tool (its files under dir) to its
// end and expects what it hands out to be what the stored slices hold:
// every video frame once, in order, byte for byte (ffmpeg decodes them
// silently), the audio in order and unchanged, one storage GET path per
// slice. fileInfos: the deciphered file-information posts.
inline void CbrdExpectPlaysBack(const TrasServices &svc, const std::string &bodyKey, const CosTestDir &dir,
                                const std::vector<std::string> &fileInfos, uint64_t sliceSize, const std::string &cid,
                                const std::string &eid, const std::string &day) {
    const std::vector<std::string> slices = CbrdStoredSlices(fileInfos, dir.Sub("up"), eid);
    ASSERT_FALSE(slices.empty()) << eid;
    std::string files;
    for (const std::string &f : slices) files += " " + f;
    const std::string frames = dir.Sub(eid + ".frames"), audio = dir.Sub(eid + ".aac");
    const CosToolResult chk = CosRunTool(CosPython() + " " + CosTestSourceDir() + "/cbrd_slice_check.py --size " +
                                             std::to_string(sliceSize) + " --frames " + frames + " --audio " + audio +
                                             files,
                                         {.withErr = true});
    ASSERT_EQ(chk.status, 0) << chk.out;
    const std::vector<std::string> want = CbrdLines(CosReadFile<std::string>(frames));
    ASSERT_FALSE(want.empty());

    const std::string out = dir.Sub(eid + ".out");
    ASSERT_EQ(CosRunTool("mkdir -p " + out).status, 0);
    TrasChild viewer({CBMD_TOOL_PATH, "--work", dir.Sub("vw"), "--cache", dir.Sub("vc"), "--ca-file", svc.caFile,
                      "--storage-port", std::to_string(svc.uploadPort), "--http-key", bodyKey},
                     false);
    std::vector<std::string> lines;
    auto seen = [&](const std::string &text, int ms) {
        for (const std::string &l : lines)
            if (l.find(text) != std::string::npos) return true;
        for (std::string l; viewer.ReadLine(l, ms);) {
            lines.push_back(l);
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    };
    auto cmd = [&](const std::string &line) {
        viewer.WriteLine(line);
        return seen("\"cmd\":\"" + line.substr(0, line.find(' ')) + "\",\"ret\":0", 20000);
    };
    ASSERT_TRUE(seen("\"cmd\":\"init\",\"ret\":0", 30000));
    ASSERT_TRUE(cmd("cloudpeer " + cid + " dave pw http://127.0.0.1:" + std::to_string(svc.httpPort) + "/cloud"));
    ASSERT_TRUE(cmd("out " + out));
    ASSERT_TRUE(cmd("cloud " + cid + " " + eid + " " + day + " b"));
    ASSERT_TRUE(seen("\"status\":2,\"code\":0", 30000));
    ASSERT_TRUE(seen("\"status\":4,\"code\":17", 240000)) << "the end of the event";
    viewer.WriteLine("quit");
    EXPECT_TRUE(viewer.Close());

    std::vector<std::string> got;
    for (const std::string &l : lines)
        if (l.find("\"event\":\"frame\"") != std::string::npos) got.push_back(CbrdJsonStr(l, "key"));
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(want[i], got[i]) << "frame " << i;
    const CosToolResult dec = CosRunTool("ffmpeg -nostdin -v error -i " + out + "/video.h264 -f null -",
                                         {.withErr = true});
    EXPECT_EQ(dec.status, 0);
    EXPECT_EQ(dec.out, "");
    // The player stops at the end of the video: audio stamped after it may
    // be left unread.
    const std::string heard = CosReadFile<std::string>(out + "/audio.aac"), sent = CosReadFile<std::string>(audio);
    EXPECT_FALSE(heard.empty());
    EXPECT_TRUE(sent.compare(0, heard.size(), heard) == 0) << heard.size() << " of " << sent.size();
    std::set<std::string> paths;
    for (const std::string &l : CbrdLines(CosReadFile<std::string>(dir.Sub("up") + "/upload.jsonl")))
        if (l.find("\"GET\"") != std::string::npos) paths.insert(CbrdJq(l, ".path"));
    EXPECT_EQ(paths.size(), slices.size());
}
