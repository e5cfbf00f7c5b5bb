// The working correlation R built from the sums of the moment pass
// (passes.h).
#ifndef GEE_WORKING_CORR_H
#define GEE_WORKING_CORR_H

#include "gee_engine.h"

/* R for the next estimating pass, kept. Under the fixed structure the
 * matrix read at entry, `current`, is returned as it is. */
ZK_GEE_MATRIX *build_working_corr(GEE_DATA *data, MOMENT_SUMS *sums, ZK_GEE_MATRIX *current);

#endif
