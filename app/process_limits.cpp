#include "process_limits.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "ft/errors.hpp"
#include "transfer_table.hpp"

namespace app {

namespace {

// Descriptors beyond two per transfer: two for each transfer still ending,
// the file and socket of the request being weighed, the dispatcher's socket.
constexpr long SPARE_DESCRIPTORS = 2 * static_cast<long>(MAX_ENDING) + 8;

long open_descriptors() {
    std::error_code ec;
    long n = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

}  // namespace

void fit_descriptor_limit(long max_transfers) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) throw ft::os_error(errno, "no se pudo leer el límite de descriptores");
    if (lim.rlim_cur < lim.rlim_max) {
        // Refused where a sandbox forbids it: the soft limit is then the one to fit.
        const rlimit raised{lim.rlim_max, lim.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    const long needed = open_descriptors() + 2 * max_transfers + SPARE_DESCRIPTORS;
    if (lim.rlim_cur != RLIM_INFINITY && static_cast<rlim_t>(needed) > lim.rlim_cur)
        throw std::runtime_error(fmt::format(
            "--max-transfers {} necesita {} descriptores de archivo y el límite es {}: súbalo (ulimit -n, "
            "LimitNOFILE=) o baje --max-transfers",
            max_transfers, needed, lim.rlim_cur));
}

}  // namespace app
