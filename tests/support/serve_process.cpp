/*
 * Launches serve as a child process, blocks until its announcement is complete, then parses the
 * port from that text; a failure at either step throws from the constructor.
 */
#include "support/serve_process.hpp"

#include <chrono>
#include <regex>
#include <stdexcept>

namespace testing_support {

ServeProcess::ServeProcess(const std::string& root, std::vector<std::string> extra, std::vector<std::string> wrapper,
                           const ExtraEnvironment& environment) {
    std::vector<std::string> args = {"-d", root, "-p", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (wrapper.empty()) {
        process_ = std::make_unique<Process>(SERVE_BIN, args, environment);
    } else {
        // Copied before the erase, which would invalidate a reference to the front. A wrapper
        // {"w", "-x"} runs w with -x, SERVE_BIN, -d, root, -p, 0, then the extras.
        const std::string program = wrapper.front();
        wrapper.erase(wrapper.begin());
        wrapper.push_back(SERVE_BIN);
        wrapper.insert(wrapper.end(), args.begin(), args.end());
        process_ = std::make_unique<Process>(program, wrapper, environment);
    }
    // The line "Escuchando en ADDRESS:PORT (directorio: ...)" ends with ")".
    if (!process_->wait_for_output(")\n", std::chrono::seconds(10)))
        throw std::runtime_error("serve did not start: " + process_->err());
    // The match holds iterators into the searched string, so the output needs a named copy that
    // outlives it.
    std::smatch m;
    const std::string out = process_->out();
    // Group 2 is the port: "[::1]:4000 " gives 4000.
    if (!std::regex_search(out, m, std::regex(R"(Escuchando en (\d+\.\d+\.\d+\.\d+|\[[0-9a-f:]+\]):(\d+) )")))
        throw std::runtime_error("no port in: " + out);
    port_ = static_cast<std::uint16_t>(std::stoi(m[2]));
}

}  // namespace testing_support
