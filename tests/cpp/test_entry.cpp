// The entry routine called as R's .C interface calls it: what a call ended by
// a fatal error leaves in the caller's arrays.
#include "r_session.h"

#include "gee/gee_engine.h"

#include <cmath>

namespace {

class Entry : public RTest {};

// Six rows in clusters of 2, 3 and 1; one column; arrays sized for K = 3.
struct Call {
    double x[6] = {1, 1, 1, 1, 1, 1};
    double y[6] = {1, 2, 3, 4, 5, 6};
    double id[6] = {1, 1, 2, 2, 2, 1};
    double trials[6] = {1, 1, 1, 1, 1, 1};
    double offset[6] = {0, 0, 0, 0, 0, 0};
    int n_obs = 6, n_coef = 1;
    int codes[3] = {1, 1, 1};
    int m_dep = 1;
    double beta[1] = {0.5};
    double naive[1] = {-7}, robust[1] = {-7}, scores[3] = {-7, -7, -7}, info[1] = {-7};
    double phi = -7, work_corr[9] = {-7, -7, -7, -7, -7, -7, -7, -7, -7}, tol = 1e-8;
    int max_cluster_size = -7, iterations = 10, quiet = 1, status = -7, fix_scale = 0,
        moment_mode = 0;

    RResult run()
    {
        return in_r([this] {
            Cgee(x, y, id, trials, offset, &n_obs, &n_coef, codes, &m_dep, beta, naive, robust,
                 scores, info, &phi, work_corr, &tol, &max_cluster_size, &iterations, &quiet,
                 &status, &fix_scale, &moment_mode);
        });
    }

    bool outputs_untouched() const
    {
        return beta[0] == 0.5 && naive[0] == -7 && robust[0] == -7 && info[0] == -7 &&
               scores[0] == -7 && phi == -7 && work_corr[0] == -7 && iterations == 10;
    }
};

TEST_F(Entry, FatalErrorLeavesStatusOneAndOutputsUntouched)
{
    Call call;
    call.codes[2] = 9; // unknown structure: stops in the first moment pass
    RResult r = call.run();
    EXPECT_TRUE(FailedWith(r, "corstruct not implemented."));
    EXPECT_EQ(call.status, 1);
    EXPECT_EQ(call.max_cluster_size, 3); // partitioning was reached
    EXPECT_TRUE(call.outputs_untouched());
}

TEST_F(Entry, RefusedSizesStopBeforePartitioning)
{
    Call call;
    call.n_coef = 0;
    RResult r = call.run();
    EXPECT_TRUE(FailedWith(r, "Cgee: n_obs = 6 and n_coef = 0; both must be at least 1"));
    EXPECT_EQ(call.status, 1);
    EXPECT_EQ(call.max_cluster_size, -7);
    EXPECT_TRUE(call.outputs_untouched());
}

TEST_F(Entry, CompletedCallWritesEveryOutput)
{
    Call call;
    RResult r = call.run();
    ASSERT_TRUE(Completed(r));
    EXPECT_EQ(call.status, 0);
    EXPECT_EQ(call.max_cluster_size, 3);
    EXPECT_EQ(call.beta[0], 3.5); // the mean: one scoring step of the Gaussian model
    EXPECT_EQ(call.work_corr[0], 1.0);
    EXPECT_EQ(call.work_corr[4], 1.0);
    EXPECT_EQ(call.work_corr[1], 0.0);
    // cluster contributions sum_j (y_j - 3.5) per cluster, in cluster order
    EXPECT_EQ(call.scores[0], -4.0);
    EXPECT_EQ(call.scores[1], 1.5);
    EXPECT_EQ(call.scores[2], 2.5);
}

} // namespace
