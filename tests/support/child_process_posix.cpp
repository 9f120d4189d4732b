// Children on Linux: fork and exec with pipes on standard input and output.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/child_process.h"

namespace corvantine::test {

struct ChildProcess::Parts {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    int exit_code = -1;
};

namespace {

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildEnvironment& environment)
    : parts_(std::make_unique<Parts>()) {
    // A child that exits before reading all its input must not end the test.
    signal(SIGPIPE, SIG_IGN);
    int out_pipe[2];
    int in_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return;
    if (pipe2(in_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return;
    }
    const pid_t child = fork();
    if (child == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        for (const auto& [name, value] : environment) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(in_pipe[0]);
    if (child < 0) {
        close(out_pipe[0]);
        close(in_pipe[1]);
        return;
    }
    parts_->pid = child;
    parts_->in = in_pipe[1];
    parts_->out = out_pipe[0];
}

ChildProcess::~ChildProcess() {
    if (parts_->pid > 0) kill();
    close_fd(parts_->in);
    close_fd(parts_->out);
}

bool ChildProcess::started() const { return parts_->pid > 0; }

bool ChildProcess::write(std::string_view bytes) {
    while (!bytes.empty() && parts_->in >= 0) {
        const ssize_t n = ::write(parts_->in, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return bytes.empty();
}

void ChildProcess::close_input() { close_fd(parts_->in); }

ChildProcess::Read ChildProcess::read(std::string& into, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (parts_->out < 0) return Read::End;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{parts_->out, POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return Read::End;
        if (ready == 0) return Read::TimedOut;
        char buffer[65536];
        const ssize_t n = ::read(parts_->out, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Read::End;
        into.append(buffer, static_cast<std::size_t>(n));
        return Read::Data;
    }
}

int ChildProcess::wait() {
    close_input();
    if (parts_->pid <= 0) return parts_->exit_code;
    int status = 0;
    while (waitpid(parts_->pid, &status, 0) < 0 && errno == EINTR) {
    }
    parts_->pid = -1;
    parts_->exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return parts_->exit_code;
}

void ChildProcess::kill() {
    if (parts_->pid > 0) ::kill(parts_->pid, SIGKILL);
    wait();
}

}  // namespace corvantine::test
