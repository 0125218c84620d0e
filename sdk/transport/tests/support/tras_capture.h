// tcpdump on loopback for one TCP port, written to a pcap file until
// stopped; the tests decode it with the test services' Python decoders.
// Unavailable (no tool, no permission): Started() is false, and the test
// skips its capture check.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

class TrasCapture {
public:
    TrasCapture(const std::string &file, uint16_t port) {
        int err[2];
        if (access("/usr/bin/tcpdump", X_OK) != 0 || pipe(err) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(err[1], 2);
            close(err[0]);
            const std::string filter = "tcp port " + std::to_string(port);
            execl("/usr/bin/tcpdump", "tcpdump", "-i", "lo", "-U", "-w", file.c_str(), filter.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        close(err[1]);
        std::string text;
        char c;
        while (text.find("listening on") == std::string::npos) {
            pollfd p{err[0], POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0 || read(err[0], &c, 1) != 1) break;
            text += c;
        }
        started_ = text.find("listening on") != std::string::npos;
        close(err[0]);
    }
    ~TrasCapture() { Stop(); }
    bool Started() const { return started_; }
    void Stop() {
        if (pid_ <= 0) return;
        usleep(200000);  // the last packets reach the file
        kill(pid_, SIGINT);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool started_ = false;
};

