// tras_tool as one process of a test (tests that define TRAS_TOOL_PATH).
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "itrd_json.h"
#include "tras_child.h"

// The tool as one process for a test: a command and its answer line, the
// event lines it printed meanwhile kept for WaitFor.
class ToolProc {
public:
    // The first answer comes after the program's start (a sanitizer build
    // beside CPU hogs takes minutes); a later one after its command's work.
    static constexpr int kFirstAnswerMs = 180000;
    static constexpr int kAnswerMs = 60000;

    explicit ToolProc(const std::vector<std::string> &args) : child_(Args(args)) {}
    // The command's answer line; "" when the tool ended or gave none in time.
    std::string Cmd(const std::string &line) {
        const std::string word = line.substr(0, line.find(' '));
        child_.WriteLine(line);
        std::string out;
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(answered_ ? kAnswerMs : kFirstAnswerMs);
        while (true) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0 || !child_.ReadLine(out, static_cast<int>(left))) return "";
            if (out.find("\"cmd\":\"" + word + "\"") != std::string::npos) {
                answered_ = true;
                return out;
            }
            seen_.push_back(out);
        }
    }
    // Ends the tool (as at the end of its input) and waits for its exit.
    bool Close() { return child_.Close(); }
    int ExitCode() const { return child_.ExitCode(); }
    pid_t Pid() const { return child_.Pid(); }
    bool WaitFor(const std::string &text, int ms = 5000) { return !WaitLine(text, ms).empty(); }
    // Drops the lines printed so far: the next waits see only new ones.
    void Forget() { seen_.clear(); }
    // The first line printed that holds the text ("" when none came in time).
    std::string WaitLine(const std::string &text, int ms = 5000) {
        size_t from = 0;
        return WaitLineFrom(text, &from, ms);
    }
    // As WaitLine, from the *from-th line printed on; *from moves past the
    // line found.
    std::string WaitLineFrom(const std::string &text, size_t *from, int ms = 5000) {
        for (size_t i = *from; i < seen_.size(); ++i) {
            if (seen_[i].find(text) == std::string::npos) continue;
            *from = i + 1;
            return seen_[i];
        }
        *from = seen_.size();
        std::string out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end && child_.ReadLine(out, ms)) {
            seen_.push_back(out);
            *from = seen_.size();
            if (out.find(text) != std::string::npos) return out;
        }
        return "";
    }

private:
    static std::vector<std::string> Args(const std::vector<std::string> &args) {
        std::vector<std::string> all = {TRAS_TOOL_PATH};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    TrasChild child_;
    std::vector<std::string> seen_;
    bool answered_ = false;
};

inline int JsonInt(const std::string &line, const char *key) {
    ITRD_JSON *j = iTrd_Json_Parse(line.c_str());
    int32_t v = -1;
    iTrd_Json_GetInt(iTrd_Json_GetObjectItem(j, key), &v);
    iTrd_Json_Delete(j);
    return v;
}

// The port a started streamer tool listens on, once its auther is done and
// the socket is bound (another program may hold the first port it tries, and
// then it moves on to the next); 0 when none within five seconds.
inline int TrasListenPort(ToolProc &tool) {
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (JsonInt(tool.Cmd("auther"), "state") != 11) continue;
        const std::string server = tool.Cmd("server");
        if (JsonInt(server, "listening") == 1) return JsonInt(server, "listenPort");
    }
    return 0;
}
