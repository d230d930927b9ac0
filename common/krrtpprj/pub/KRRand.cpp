/*
 * Draws 15-bit random numbers from one splitmix64 state, seeded on first use and shared by all
 * threads.
 */
#include "KRRand.h"

#include <atomic>
#include <chrono>
#include <random>

namespace {

uint64_t Seed() {
    std::random_device rd;
    const uint64_t t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return (static_cast<uint64_t>(rd()) << 32) ^ rd() ^ t;
}

std::atomic<uint64_t>& State() {
    static std::atomic<uint64_t> s{Seed()};
    return s;
}

}  // namespace

uint32_t KRRand15() {
    // splitmix64 over an atomic counter: safe from any thread.
    uint64_t z = State().fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // Shifting by 49 leaves 64 - 49 = 15 bits, so the result lies between 0 and 32767.
    return static_cast<uint32_t>(z >> 49);  // top 15 bits
}
