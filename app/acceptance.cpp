#include "acceptance.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace app {

namespace {

std::size_t acceptance_size(const ft::Offer& offer) { return ft::HEADER_SIZE + ft::build_offer(offer).size(); }

}  // namespace

std::uint32_t proof_value() {
    for (;;) {
        std::uint32_t v = 0;
        if (::getrandom(&v, sizeof v, 0) != sizeof v) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        if (ft::Proof::usable(v)) return v;
    }
}

ft::Offer full_offer(std::uint32_t proof, std::uint64_t size) {
    return {.same_port = true,
            .proof = proof,
            .window = SEND_WINDOW,
            .size = size,
            .digest = true,
            .resume = true,
            .xxh3 = true};
}

std::optional<ft::Offer> offer_within(std::size_t budget, std::uint32_t proof, std::uint64_t size,
                                      bool selective_repeat) {
    ft::Offer offer{.proof = proof};
    if (acceptance_size(offer) > budget) return std::nullopt;
    // Each entry in turn, kept when it still fits: a client without
    // SAME_PORT hears the server's host until the first DATA, without XXH3
    // or SIZE checks less, without WINDOW runs the fixed one, and without
    // RESUME fetches the whole file.
    const auto take = [&](auto&& with) {
        ft::Offer more = offer;
        with(more);
        if (acceptance_size(more) <= budget) offer = more;
    };
    take([](ft::Offer& o) { o.same_port = true; });
    take([](ft::Offer& o) { o.xxh3 = true; });
    take([&](ft::Offer& o) { o.size = size; });
    if (selective_repeat) take([](ft::Offer& o) { o.window = SEND_WINDOW; });
    if (offer.size) take([](ft::Offer& o) { o.resume = true; });
    take([](ft::Offer& o) { o.digest = true; });
    return offer;
}

}  // namespace app
