// The download program with the protocols' silence limit set by its first
// argument (seconds): tests reach a silent server's end in a moment instead
// of 10 or 30 seconds. The other arguments are download's own.
#include <cstdlib>

#include "download.hpp"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const double limit = std::strtod(argv[1], nullptr);
    argv[1] = argv[0];
    return app::download_main(argc - 1, argv + 1, [limit](ft::ProtocolOptions& o) { o.silence_limit = limit; });
}
