// What a client asks for in its HANDSHAKE: "{operation}|{filename}|{protocol}".
#pragma once

#include <string>
#include <string_view>

namespace app {

struct Request {
    std::string operation;
    std::string filename;
    std::string protocol = "stop_and_wait";  // when the text has no third field
};

// The operation ends at the first bar and the protocol starts after the last,
// so a file name may contain bars.
Request parse_request(std::string_view text);

}  // namespace app
