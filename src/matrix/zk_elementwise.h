// Element functions shared by the kernel's element maps (matrix_maps.cpp) and
// the engine's element-by-element cluster terms (gee/cluster_terms.cpp): one
// definition, so both routes perform the same operations in the same order.
#ifndef ZK_ELEMENTWISE_H
#define ZK_ELEMENTWISE_H

#include <cmath>
#include <cstdint>
#include <cstring>

// -a by flipping the sign bit: exact for signed zeros and NaN.
inline double zk_flip_sign(double a)
{
    uint64_t bits;
    std::memcpy(&bits, &a, sizeof bits);
    bits ^= UINT64_C(1) << 63;
    std::memcpy(&a, &bits, sizeof bits);
    return a;
}

// |a| by clearing the sign bit: exact for signed zeros and NaN.
inline double zk_clear_sign(double a)
{
    uint64_t bits;
    std::memcpy(&bits, &a, sizeof bits);
    bits &= ~(UINT64_C(1) << 63);
    std::memcpy(&a, &bits, sizeof bits);
    return a;
}

// The inverse complementary log-log link 1 - exp(-exp(a)), in that order of
// operations.
inline double zk_cloglog_inv(double a)
{
    const double e = std::exp(a);
    const double f = std::exp(-e);
    return 1.0 - f;
}

#endif
