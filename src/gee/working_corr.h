// Moment estimation of the working correlation R.
#ifndef GEE_WORKING_CORR_H
#define GEE_WORKING_CORR_H

#include "gee_engine.h"

/* One pass over the clusters at beta (marked kept): Pearson residuals feed
 * the moment sums and the structure's accumulator. Raises the link, guard
 * and variance errors of the mean functions, "corstruct not implemented."
 * for an unknown structure, and the M-dependence and 30-row errors of the
 * lag structures. */
MOMENT_SUMS moment_pass(GEE_DATA *data, ZK_GEE_MATRIX *beta);

/* R for the next estimating pass, kept. Under the fixed structure the
 * matrix read at entry, `current`, is returned as it is. */
ZK_GEE_MATRIX *build_working_corr(GEE_DATA *data, MOMENT_SUMS *sums, ZK_GEE_MATRIX *current);

#endif
