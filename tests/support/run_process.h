#pragma once
// Runs a program and collects what it prints, for tests that need a fresh
// process per case or an outside oracle (Python, ffmpeg, nm).

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvantine::test {

struct ProcessResult {
    int exit_code = -1;
    std::string output;  // standard output
};

// `environment` entries are set (a value) or removed (nothing) for the child only.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& environment = {},
                          const std::string& input = {});

std::vector<std::string> split_lines(const std::string& text);

}  // namespace corvantine::test
