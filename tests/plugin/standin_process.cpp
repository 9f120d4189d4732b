#include "standin_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace corvantine::test {

StandinProcess::StandinProcess(const nlohmann::json& script) {
    char path[] = "/tmp/tessary-script-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("no script file");
    close(fd);
    script_path_ = path;
    std::ofstream(script_path_) << script.dump();

    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    const std::string program = std::string(CORVANTINE_PEERS_DIR) + "/tessary_standin.py";
    child_ = fork();
    if (child_ == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        execl(CORVANTINE_PYTHON, CORVANTINE_PYTHON, program.c_str(), script_path_.c_str(), nullptr);
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    to_child_ = in_pipe[1];
    from_child_ = out_pipe[0];
    const auto listening = next_event("listening", std::chrono::seconds(20));
    if (!listening) throw std::runtime_error("the Tessary stand-in did not start");
    port_ = (*listening)["port"].get<int>();
}

StandinProcess::~StandinProcess() {
    if (to_child_ >= 0) close(to_child_);  // end of stdin ends the stand-in
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        ended = waitpid(child_, &status, WNOHANG) == child_;
        if (!ended) usleep(10000);
    }
    if (!ended) {
        kill(child_, SIGKILL);
        waitpid(child_, &status, 0);
    }
    if (from_child_ >= 0) close(from_child_);
    unlink(script_path_.c_str());
}

std::optional<nlohmann::json> StandinProcess::next_record(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::size_t line_end = pending_.find('\n');
        if (line_end != std::string::npos) {
            const std::string line = pending_.substr(0, line_end);
            pending_.erase(0, line_end + 1);
            return nlohmann::json::parse(line);
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd entry{from_child_, POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char buffer[65536];
        const ssize_t n = read(from_child_, buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::optional<nlohmann::json> StandinProcess::next_event(const std::string& event, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto record = next_record(left);
        if (!record) return std::nullopt;
        if ((*record)["event"] == event) return record;
    }
}

void StandinProcess::cue() {
    const char line[] = "cue\n";
    if (write(to_child_, line, sizeof line - 1) != static_cast<ssize_t>(sizeof line - 1)) {
        throw std::runtime_error("the stand-in took no cue");
    }
}

}  // namespace corvantine::test
