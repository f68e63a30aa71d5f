// Log output of the programs: one stdout sink shared by every named logger,
// the line format "[LEVEL] NAME - message", flushed line by line.
#pragma once

#include <initializer_list>

#include <spdlog/common.h>

namespace app {

// Configures the default logger and registers `names` on the one sink; the
// library's loggers then write through it under `level`.
void setup_logging(spdlog::level::level_enum level, std::initializer_list<const char*> names);

}  // namespace app
