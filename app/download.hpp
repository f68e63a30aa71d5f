// The download program as a routine, so that its one entry point and the test
// suite's variant with shortened limits run the same code.
#pragma once

#include <functional>

#include "ft/protocol.hpp"

namespace app {

// Called on the protocol's options before the object is made; the test suite
// shortens the silence limit through it, so that no test waits 10 or 30
// seconds.
using ProtocolSetup = std::function<void(ft::ProtocolOptions&)>;

// Parses the command line and runs the whole download; returns the exit status.
int download_main(int argc, char** argv, const ProtocolSetup& setup = {});

}  // namespace app
