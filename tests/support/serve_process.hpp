// A serve process on a free port, and the port it says it listens on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace testing_support {

class ServeProcess {
public:
    // serve -d `root` -p 0 on 127.0.0.1 (or on the address that `extra`
    // names with -H), with `extra` after; `wrapper`: a command line that
    // runs serve (serve's is appended to it). Throws when serve does not
    // say where it listens. `environment`: what serve's environment adds.
    explicit ServeProcess(const std::string& root, std::vector<std::string> extra = {},
                          std::vector<std::string> wrapper = {}, const ExtraEnvironment& environment = {});

    std::uint16_t port() const { return port_; }
    Process& process() { return *process_; }

private:
    std::unique_ptr<Process> process_;
    std::uint16_t port_ = 0;
};

}  // namespace testing_support
