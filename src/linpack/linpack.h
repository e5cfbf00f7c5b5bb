// LINPACK LU factorization (DGEFA) and determinant/inverse (DGEDI).
// Fortran calling convention: every argument by reference, column-major
// arrays (element (i, j) at a[(i-1) + (j-1)*lda]), 1-based pivot indices.
#ifndef GEE_LINPACK_H
#define GEE_LINPACK_H

/* From this order on, dgefa_ and dgedi_ check for a user interrupt
 * (R_CheckUserInterrupt) once per column, so that inverting a matrix of
 * thousands of rows can be stopped within a fraction of a second; below it a
 * whole inversion takes milliseconds. */
#define LINPACK_INTERRUPT_ORDER 256

extern "C" {

/* Factors the n x n matrix in a by Gaussian elimination with partial pivoting.
 * On entry: a holds the matrix, lda >= n its leading dimension.
 * On return: the upper triangle of a (diagonal included) holds U, the strict
 * lower part the negated multipliers; ipvt[k-1] is the row exchanged with
 * row k at step k (ipvt[n-1] = n); info is 0, or the largest k whose pivot
 * was exactly 0.0 (U singular: dgedi_ would divide by zero).
 * BLAS: idamax, dscal, daxpy. An order below 1 returns without touching
 * any argument. */
void dgefa_(double *a, const int *lda, const int *n, int *ipvt, int *info);

/* Determinant and/or inverse from the factors of dgefa_.
 * job: tens digit non-zero -> determinant, units digit non-zero -> inverse
 * (11 both, 10 determinant only, 1 inverse only).
 * det: det[0] * 10^det[1] with 1 <= |det[0]| < 10 or det[0] == 0; when the
 * mantissa becomes infinite or NaN its normalisation stops there.
 * work: n doubles of scratch. BLAS: daxpy, dscal, dswap. An order below 1
 * returns without touching any argument. */
void dgedi_(double *a, const int *lda, const int *n, const int *ipvt,
            double *det, double *work, const int *job);

}

#endif
