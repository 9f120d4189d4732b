#include "support/run_process.h"

#include <thread>

#include "support/child_process.h"

namespace corvantine::test {

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& environment,
                          const std::string& input) {
    ChildProcess child(argv, environment);
    if (!child.started()) return {};
    // Write the input while reading the output: a child that answers while it
    // reads would otherwise fill its output and wait on us for ever.
    std::thread writer([&child, &input] {
        child.write(input);
        child.close_input();
    });
    ProcessResult result;
    while (child.read(result.output, std::chrono::hours(1)) != ChildProcess::Read::End) {
    }
    writer.join();
    result.exit_code = child.wait();
    return result;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace corvantine::test
