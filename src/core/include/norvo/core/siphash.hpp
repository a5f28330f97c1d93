// SipHash (Aumasson and Bernstein), the keyed hash of short messages, for messages of whole
// 64-bit words: each word is the next eight bytes of the message, little-endian, so a message
// of n words hashes as the standard function hashes those 8n bytes. SipHash<1, 3> is
// SipHash-1-3 (the variant CPython hashes its str and bytes with), SipHash<2, 4> SipHash-2-4.
#pragma once

#include <cstdint>

namespace norvo::core {

template <int CompressionRounds, int FinalRounds>
class SipHash {
public:
    // The 128-bit key as its two little-endian halves.
    SipHash(std::uint64_t k0, std::uint64_t k1)
        : v0_(k0 ^ 0x736f6d6570736575u),
          v1_(k1 ^ 0x646f72616e646f6du),
          v2_(k0 ^ 0x6c7967656e657261u),
          v3_(k1 ^ 0x7465646279746573u) {}

    SipHash& add(std::uint64_t word) {
        v3_ ^= word;
        for (int i = 0; i < CompressionRounds; ++i) round();
        v0_ ^= word;
        ++words_;
        return *this;
    }

    // The hash of the words added so far. The last block holds the message's length in bytes,
    // modulo 256, in its top byte; a message of whole words leaves no bytes below it.
    std::uint64_t done() {
        const std::uint64_t last = (words_ * 8) << 56;
        v3_ ^= last;
        for (int i = 0; i < CompressionRounds; ++i) round();
        v0_ ^= last;
        v2_ ^= 0xffu;
        for (int i = 0; i < FinalRounds; ++i) round();
        return v0_ ^ v1_ ^ v2_ ^ v3_;
    }

private:
    static std::uint64_t rotl(std::uint64_t x, int by) { return (x << by) | (x >> (64 - by)); }

    void round() {
        v0_ += v1_;
        v1_ = rotl(v1_, 13) ^ v0_;
        v0_ = rotl(v0_, 32);
        v2_ += v3_;
        v3_ = rotl(v3_, 16) ^ v2_;
        v0_ += v3_;
        v3_ = rotl(v3_, 21) ^ v0_;
        v2_ += v1_;
        v1_ = rotl(v1_, 17) ^ v2_;
        v2_ = rotl(v2_, 32);
    }

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t words_ = 0;
};

using SipHash13 = SipHash<1, 3>;
using SipHash24 = SipHash<2, 4>;

}  // namespace norvo::core
