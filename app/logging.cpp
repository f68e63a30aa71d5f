#include "logging.hpp"

#include <memory>
#include <string_view>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace app {

namespace {

// The level's name in capitals, as the log format shows it.
class LevelName : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        static constexpr std::string_view names[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "OFF"};
        std::string_view name = names[msg.level];
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

}  // namespace

void setup_logging(spdlog::level::level_enum level, std::initializer_list<const char*> names) {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<LevelName>('*').set_pattern("[%*] %n - %v");
    sink->set_formatter(std::move(formatter));

    spdlog::drop_all();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("", sink));
    for (const char* name : names) spdlog::register_logger(std::make_shared<spdlog::logger>(name, sink));
    spdlog::set_level(level);
    spdlog::flush_on(spdlog::level::trace);
}

}  // namespace app
