// Element-wise maps and the two reductions. Each map visits every element
// once and writes the matching element of a new result of the same shape;
// the operand is consumed afterwards.
#include "zk_matrix.h"
#include "matrix_internal.h"
#include "zk_elementwise.h"

#include <Rmath.h>
#include <R_ext/Error.h>

#include <cmath>
#include <cstring>

namespace {

typedef double (*element_map)(double);

ZK_GEE_MATRIX *map_each(ZK_GEE_MATRIX *a, element_map f)
{
    ZK_GEE_MATRIX *result = zk_create_for_overwrite(a->nrows, a->ncols, 0);
    const int64_t count = (int64_t) a->nrows * a->ncols;
    for (int64_t k = 0; k < count; k++)
        result->data[k] = f(a->data[k]);
    ZK_GEE_discard_scratch(a);
    return result;
}

double recip(double a) { return 1.0 / a; }
double square_root(double a) { return std::sqrt(a); }
double exponential(double a) { return std::exp(a); }
double std_normal_cdf(double a) { return Rf_pnorm5(a, 0.0, 1.0, 1, 0); }
double std_normal_density(double a) { return Rf_dnorm4(a, 0.0, 1.0, 0); }

} // namespace

extern "C" {

ZK_GEE_MATRIX *ZK_GEE_recip_each(ZK_GEE_MATRIX *a) { return map_each(a, recip); }
ZK_GEE_MATRIX *ZK_GEE_sqrt_each(ZK_GEE_MATRIX *a) { return map_each(a, square_root); }
ZK_GEE_MATRIX *ZK_GEE_exp_each(ZK_GEE_MATRIX *a) { return map_each(a, exponential); }
ZK_GEE_MATRIX *ZK_GEE_pnorm_each(ZK_GEE_MATRIX *a) { return map_each(a, std_normal_cdf); }
ZK_GEE_MATRIX *ZK_GEE_dnorm_each(ZK_GEE_MATRIX *a) { return map_each(a, std_normal_density); }
ZK_GEE_MATRIX *ZK_GEE_cloglog_inv_each(ZK_GEE_MATRIX *a) { return map_each(a, zk_cloglog_inv); }
ZK_GEE_MATRIX *ZK_GEE_abs_each(ZK_GEE_MATRIX *a) { return map_each(a, zk_clear_sign); }
ZK_GEE_MATRIX *ZK_GEE_negate(ZK_GEE_MATRIX *a) { return map_each(a, zk_flip_sign); }

ZK_GEE_MATRIX *ZK_GEE_scale_by(ZK_GEE_MATRIX *a, double s)
{
    ZK_GEE_MATRIX *result = zk_create_for_overwrite(a->nrows, a->ncols, 0);
    const int64_t count = (int64_t) a->nrows * a->ncols;
    for (int64_t k = 0; k < count; k++)
        result->data[k] = a->data[k] * s;
    ZK_GEE_discard_scratch(a);
    return result;
}

double ZK_GEE_max_element(ZK_GEE_MATRIX *a)
{
    const int64_t count = (int64_t) a->nrows * a->ncols;
    if (count <= 0)
        Rf_error("ZK_GEE_max_element: matrix has no elements");
    // Starts at position 0 and revisits it; "x > m" is false for NaN, so a
    // NaN never replaces m and a NaN at position 0 is the result.
    double m = a->data[0];
    for (int64_t k = 0; k < count; k++)
        if (a->data[k] > m)
            m = a->data[k];
    ZK_GEE_discard_scratch(a);
    return m;
}

double ZK_GEE_sum_elements(ZK_GEE_MATRIX *a)
{
    const int64_t count = (int64_t) a->nrows * a->ncols;
    double s = 0.0;
    for (int64_t k = 0; k < count; k++)
        s += a->data[k];
    ZK_GEE_discard_scratch(a);
    return s;
}

} /* extern "C" */
