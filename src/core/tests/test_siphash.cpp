// SipHash over whole words against known answers: the reference vectors (key 00 01 .. 0f, the
// message 00 01 02 .. of 8n bytes) of SipHash-2-4 and SipHash-1-3, and values of CPython's own
// SipHash-1-3 (its bytes hash under PYTHONHASHSEED=0, whose key is all zeros).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "norvo/core/siphash.hpp"

namespace core = norvo::core;

namespace {

constexpr std::uint64_t REF_K0 = 0x0706050403020100u, REF_K1 = 0x0f0e0d0c0b0a0908u;

// The first `words` words of the message 00 01 02 ..., read little-endian.
template <class H>
std::uint64_t counting_message(H h, int words) {
    for (int w = 0; w < words; ++w) {
        std::uint64_t word = 0;
        for (int i = 0; i < 8; ++i) word |= static_cast<std::uint64_t>(8 * w + i) << (8 * i);
        h.add(word);
    }
    return h.done();
}

TEST(SipHash, TwoFourReferenceVectors) {
    const std::vector<std::uint64_t> expected = {0x726fdb47dd0e0e31u, 0x93f5f5799a932462u, 0x3f2acc7f57c29bdbu,
                                                 0xb8ad50c6f649af94u};
    for (int n = 0; n < static_cast<int>(expected.size()); ++n)
        EXPECT_EQ(counting_message(core::SipHash24(REF_K0, REF_K1), n), expected[n]) << n << " words";
}

TEST(SipHash, OneThreeReferenceVectors) {
    const std::vector<std::uint64_t> expected = {0xabac0158050fc4dcu, 0x369095118d299a8eu, 0xcc4fdd1a7d908b66u,
                                                 0xf464aeb267349c8cu, 0x81157b6c16a7b60du};
    for (int n = 0; n < static_cast<int>(expected.size()); ++n)
        EXPECT_EQ(counting_message(core::SipHash13(REF_K0, REF_K1), n), expected[n]) << n << " words";
}

TEST(SipHash, OneThreeAsCPythonHashesBytes) {
    EXPECT_EQ(counting_message(core::SipHash13(0, 0), 1), 0xead411e67ebe2eeau);
    EXPECT_EQ(counting_message(core::SipHash13(0, 0), 2), 0x8972188433a5c5b7u);
}

}  // namespace
