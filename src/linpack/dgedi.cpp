// DGEDI: determinant and inverse from the factors of DGEFA, step for step as
// the LINPACK routine. inverse(A) = inverse(U) * inverse(L), with inverse(L)
// applied last step first and the pivot exchanges undone as column swaps.
#include "linpack.h"

#include <R_ext/BLAS.h>
#include <R_ext/Utils.h>

#include <cmath>

extern "C" void dgedi_(double *a, const int *lda, const int *n, const int *ipvt,
                       double *det, double *work, const int *job)
{
    const int order = *n;
    const long ld = *lda;
    if (order < 1)
        return;
    const int one = 1;
    auto at = [a, ld](int i, int j) -> double & { return a[(i - 1) + (j - 1) * ld]; };

    if (*job / 10 != 0) {
        const double ten = 10.0;
        det[0] = 1.0;
        det[1] = 0.0;
        for (int i = 1; i <= order; i++) {
            if (ipvt[i - 1] != i)
                det[0] = -det[0];
            det[0] = at(i, i) * det[0];
            if (det[0] == 0.0)
                break;
            // The normalisation loops below never end for an infinite or NaN
            // mantissa, so the determinant is left as it stands then.
            if (!std::isfinite(det[0]))
                break;
            while (std::fabs(det[0]) < 1.0) {
                det[0] = ten * det[0];
                det[1] = det[1] - 1.0;
            }
            while (std::fabs(det[0]) >= ten) {
                det[0] = det[0] / ten;
                det[1] = det[1] + 1.0;
            }
        }
    }

    if (*job % 10 != 0) {
        // inverse(U), column by column.
        for (int k = 1; k <= order; k++) {
            if (order >= LINPACK_INTERRUPT_ORDER)
                R_CheckUserInterrupt();
            at(k, k) = 1.0 / at(k, k);
            double t = -at(k, k);
            int above = k - 1;
            F77_CALL(dscal)(&above, &t, &at(1, k), &one);
            for (int j = k + 1; j <= order; j++) {
                t = at(k, j);
                at(k, j) = 0.0;
                int len = k;
                F77_CALL(daxpy)(&len, &t, &at(1, k), &one, &at(1, j), &one);
            }
        }
        // inverse(U) * inverse(L).
        int full = order;
        for (int k = order - 1; k >= 1; k--) {
            if (order >= LINPACK_INTERRUPT_ORDER)
                R_CheckUserInterrupt();
            for (int i = k + 1; i <= order; i++) {
                work[i - 1] = at(i, k);
                at(i, k) = 0.0;
            }
            for (int j = k + 1; j <= order; j++) {
                double t = work[j - 1];
                F77_CALL(daxpy)(&full, &t, &at(1, j), &one, &at(1, k), &one);
            }
            const int l = ipvt[k - 1];
            if (l != k)
                F77_CALL(dswap)(&full, &at(1, k), &one, &at(1, l), &one);
        }
    }
}
