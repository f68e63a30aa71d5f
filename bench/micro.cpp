// Microbenchmarks of the datagram layer: the checksum and the two whole-file
// digests beside a memcpy of the same size (the ceiling of any pass over the
// bytes), and the building and parsing of one full DATA datagram.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "ft/digest.hpp"
#include "ft/packet.hpp"

namespace {

std::vector<std::uint8_t> random_bytes(std::size_t n) {
    std::mt19937 rng(12345);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

void BM_checksum(benchmark::State& state) {
    const auto data = random_bytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(data.data());
        auto sum = ft::checksum(data);
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_memcpy(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto src = random_bytes(n);
    std::vector<std::uint8_t> dst(n);
    for (auto _ : state) {
        benchmark::DoNotOptimize(src.data());
        std::memcpy(dst.data(), src.data(), n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// A file's digest fed 64 KiB at a time, as both programs feed it.
void BM_digest(benchmark::State& state, ft::DigestKind kind) {
    const auto data = random_bytes(static_cast<std::size_t>(state.range(0)));
    ft::Hasher hash(kind);
    for (auto _ : state) {
        benchmark::DoNotOptimize(data.data());
        hash.update(data);
    }
    benchmark::DoNotOptimize(hash.finish());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

constexpr std::int64_t FULL_DATAGRAM = ft::MAX_PACKET_SIZE;  // 1409
constexpr std::int64_t LARGE = 64 * 1024;

BENCHMARK(BM_checksum)->Arg(FULL_DATAGRAM)->Arg(LARGE);
BENCHMARK(BM_memcpy)->Arg(FULL_DATAGRAM)->Arg(LARGE);
BENCHMARK_CAPTURE(BM_digest, xxh3_128, ft::DigestKind::xxh3_128)->Arg(LARGE);
BENCHMARK_CAPTURE(BM_digest, sha256, ft::DigestKind::sha256)->Arg(LARGE);

// One DATA datagram with a full payload, built the way the senders build it.
void BM_build_packet(benchmark::State& state) {
    const auto payload = random_bytes(ft::MAX_PAYLOAD);
    std::uint64_t seq = 0;
    for (auto _ : state) {
        auto datagram = ft::create_data_packet(seq++, payload);
        benchmark::DoNotOptimize(datagram.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_build_packet);

// The receivers' path: a view into the receive buffer, no allocation.
void BM_parse_packet_view(benchmark::State& state) {
    const auto datagram = ft::create_data_packet(4242, random_bytes(ft::MAX_PAYLOAD));
    for (auto _ : state) {
        benchmark::DoNotOptimize(datagram.data());
        auto parsed = ft::parse_packet_view(datagram);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_parse_packet_view);

// The owning parse: the view plus a copy of the payload into a new vector.
void BM_parse_packet(benchmark::State& state) {
    const auto datagram = ft::create_data_packet(4242, random_bytes(ft::MAX_PAYLOAD));
    for (auto _ : state) {
        benchmark::DoNotOptimize(datagram.data());
        auto parsed = ft::parse_packet(datagram);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_parse_packet);

// A datagram whose checksum does not match: parsing must still read it all.
void BM_parse_packet_view_corrupt(benchmark::State& state) {
    auto datagram = ft::create_data_packet(4242, random_bytes(ft::MAX_PAYLOAD));
    datagram.back() ^= 0x01;
    for (auto _ : state) {
        benchmark::DoNotOptimize(datagram.data());
        auto parsed = ft::parse_packet_view(datagram);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_parse_packet_view_corrupt);

}  // namespace
