// Assumptions the library makes about the platform, checked when it is built:
// R's .C interface hands over int and double storage, and the engine reads it
// as signed 32-bit integers and IEEE 754 doubles; every sum and product is
// meant to round as IEEE double arithmetic does.
#include "matrix/zk_matrix.h"

#include <climits>
#include <cstdint>
#include <limits>

static_assert(sizeof(int) == 4 && INT_MAX == 2147483647,
              "the .C interface passes 32-bit signed integers");
static_assert(std::numeric_limits<double>::is_iec559 && sizeof(double) == 8,
              "the engine's arithmetic is IEEE 754 double precision");
static_assert(std::numeric_limits<double>::has_quiet_NaN &&
                  std::numeric_limits<double>::has_infinity,
              "non-finite values flow through the engine as IEEE NaN and infinities");
static_assert(sizeof(((ZK_GEE_MATRIX *) nullptr)->nrows) == 4 &&
                  sizeof(((ZK_GEE_MATRIX *) nullptr)->keep) == 4,
              "matrix dimensions and the keep flag are 32-bit");
