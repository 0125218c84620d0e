// Helpers of the socket and TLS tests: a free loopback port, a child process
#include "cos_run_tool.h"
// (socat, openssl s_server) that is always stopped and reaped, commands whose
// output is read back, and a test CA made with openssl req.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace inet_test {

// A port that was free on 127.0.0.1 a moment ago.
inline uint16_t FreePort(int type = SOCK_STREAM) {
    const int s = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// True once something accepts TCP connections on 127.0.0.1:port (5 s at most).
inline bool WaitForListener(uint16_t port) {
    for (int i = 0; i < 250; ++i) {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
        close(s);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// True once a socket listens on TCP port `port` (5 s at most), read from
// /proc/net/tcp so that no probe connection uses up a one-shot server.
inline bool WaitListening(uint16_t port) {
    char key[16];
    snprintf(key, sizeof(key), ":%04X ", port);
    for (int i = 0; i < 250; ++i) {
        std::ifstream f("/proc/net/tcp");
        std::string line;
        while (std::getline(f, line)) {
            std::istringstream ss(line);
            std::string sl, local, remote, st;
            ss >> sl >> local >> remote >> st;
            if (st == "0A" && (local + " ").find(key) != std::string::npos) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A child process with its standard output (and error) in files and its
// standard input an open pipe (some servers stop reading the network at end
// of input); stopped with SIGTERM and reaped when the object leaves scope.
class Child {
public:
    Child(const std::vector<std::string> &argv, const std::string &outFile = "/dev/null",
          const std::string &errFile = "/dev/null") {
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        int in[2] = {-1, -1};
        if (pipe2(in, O_CLOEXEC) != 0) return;
        stdinWrite_ = in[1];
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
    }
    ~Child() {
        Stop();
        if (stdinWrite_ >= 0) close(stdinWrite_);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    bool Started() const { return pid_ > 0; }
    // Waits up to ms for the child to end by itself; true when it did.
    bool WaitExit(int ms) {
        for (int i = 0; pid_ > 0 && i < ms / 10; ++i) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pid_ <= 0;
    }
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        if (!WaitExit(2000)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int stdinWrite_ = -1;
};

// A test CA and a server certificate for the DNS name `host`, made with
// openssl req in `dir`: ca.pem, server.pem, server.key. True on success.
inline bool MakeTestCa(const std::string &dir, const std::string &host) {
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string cmd =
        "cd '" + dir + "' && "
        "openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Cos Test CA' "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign "
        ">/dev/null 2>&1 && "
        "openssl req " + ec + " -keyout server.key -out server.csr -subj '/CN=" + host + "' "
        ">/dev/null 2>&1 && "
        "printf 'subjectAltName=DNS:" + host + "\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile ext.cnf -out server.pem >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace inet_test
