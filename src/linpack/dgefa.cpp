// DGEFA: LU factorization by Gaussian elimination with partial pivoting,
// step for step as the LINPACK routine (Dongarra, Bunch, Moler, Stewart 1979),
// with the same exact-zero pivot test and the same BLAS level-1 calls.
#include "linpack.h"

#include <R_ext/BLAS.h>
#include <R_ext/Utils.h>

extern "C" void dgefa_(double *a, const int *lda, const int *n, int *ipvt, int *info)
{
    const int order = *n;
    const long ld = *lda;
    if (order < 1)
        return;
    const int one = 1;
    // Element (i, j), 1-based.
    auto at = [a, ld](int i, int j) -> double & { return a[(i - 1) + (j - 1) * ld]; };

    *info = 0;
    for (int k = 1; k <= order - 1; k++) {
        // A large factorization can run for seconds: answer a user's
        // interrupt between elimination steps (each step costs ~(n-k)^2).
        if (order >= LINPACK_INTERRUPT_ORDER)
            R_CheckUserInterrupt();
        int len = order - k + 1;
        const int l = F77_CALL(idamax)(&len, &at(k, k), &one) + k - 1;
        ipvt[k - 1] = l;
        // Only an exact zero pivot is skipped; a NaN pivot is used.
        if (at(l, k) == 0.0) {
            *info = k;
            continue;
        }
        if (l != k) {
            const double t = at(l, k);
            at(l, k) = at(k, k);
            at(k, k) = t;
        }
        double t = -(1.0 / at(k, k));
        int below = order - k;
        F77_CALL(dscal)(&below, &t, &at(k + 1, k), &one);
        for (int j = k + 1; j <= order; j++) {
            t = at(l, j);
            if (l != k) {
                at(l, j) = at(k, j);
                at(k, j) = t;
            }
            F77_CALL(daxpy)(&below, &t, &at(k + 1, k), &one, &at(k + 1, j), &one);
        }
    }
    ipvt[order - 1] = order;
    if (at(order, order) == 0.0)
        *info = order;
}
