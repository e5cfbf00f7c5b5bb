// The moment, estimating and final passes over whole fits, against the sums
// written out cluster by cluster in plain arithmetic: Poisson variance, log
// link, clusters of 3, 1, 4 and 2 rows whose design rows, responses and
// offsets all differ, so that a pass that read one cluster's rows for
// another, skipped a cluster or paired a cluster with another's block of R
// gives other sums.
//
// With mu = exp(eta), d mu / d eta = mu and v(mu) = mu:
//   e_j = (y_j - mu_j) / sqrt(mu_j),      D~_j = sqrt(mu_j) x_j,
//   z~_j = (mu_j x_j' beta + y_j - mu_j) / sqrt(mu_j),
// and under the exchangeable R with correlation a the inverse of its n x n
// block is (I - a / (1 + (n - 1) a) J) / (1 - a).
#include "r_session.h"

#include "gee/gee_engine.h"
#include "gee/passes.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr int P = 2, K = 4, N = 10, V = 4;
const int SIZES[K] = {3, 1, 4, 2};
const double X2[N] = {0.3, -1.2, 0.8, 2.0, -0.5, 1.1, 0.05, -0.9, 1.7, 0.6};
const double Y[N] = {2, 0, 5, 1, 3, 0, 2, 1, 4, 6};
const double OFFSET[N] = {0.1, -0.2, 0, 0.3, 0, 0.15, -0.1, 0, 0.2, -0.3};
const double BETA[P] = {0.2, 0.3};
const double ALPHA = 0.3; // the exchangeable R of the estimating and final passes

struct Fit {
    double x[N * P]; // column-major
    double y[N], offset[N], trials[N];
    int cluster_start[K + 1];
    char size_present[V + 1];
    GEE_DATA data;
};

// Builds the arrays and the GEE_DATA; the corner frame comes from the
// transient storage, so this runs inside in_r.
void make_fit(Fit *f, int corstr)
{
    for (int j = 0; j < N; j++) {
        f->x[j] = 1.0;
        f->x[N + j] = X2[j];
        f->y[j] = Y[j];
        f->offset[j] = OFFSET[j];
        f->trials[j] = 1.0;
    }
    std::memset(f->size_present, 0, sizeof f->size_present);
    f->cluster_start[0] = 0;
    for (int i = 0; i < K; i++) {
        f->cluster_start[i + 1] = f->cluster_start[i] + SIZES[i];
        f->size_present[SIZES[i]] = 1;
    }
    GEE_DATA &d = f->data;
    std::memset(&d, 0, sizeof d);
    d.link = LINK_LOG;
    d.var_mean_rel = VAR_POISSON;
    d.corstr = corstr;
    d.m_dep = 1;
    d.n_clusters = K;
    d.max_cluster_size = V;
    d.x = f->x;
    d.y = f->y;
    d.offset = f->offset;
    d.trials = f->trials;
    d.cluster_start = f->cluster_start;
    d.corner_frame = ZK_GEE_create_matrix(V, V, 0);
    d.size_present = f->size_present;
    d.n_obs = N;
    d.n_coef = P;
    d.moment_mode = 0;
}

ZK_GEE_MATRIX *exchangeable_R() // inside in_r
{
    ZK_GEE_MATRIX *R = ZK_GEE_create_matrix(V, V, 1);
    for (int a = 0; a < V; a++)
        for (int c = 0; c < V; c++)
            R->data[a * V + c] = a == c ? 1.0 : ALPHA;
    return R;
}

ZK_GEE_MATRIX *beta_record() // inside in_r
{
    ZK_GEE_MATRIX *b = ZK_GEE_create_matrix(P, 1, 1);
    b->data[0] = BETA[0];
    b->data[1] = BETA[1];
    return b;
}

// ---- the sums written out -------------------------------------------------------

struct Row {
    double e, z, D[P];
};

std::vector<Row> rows_of(int i)
{
    int first = 0;
    for (int c = 0; c < i; c++)
        first += SIZES[c];
    std::vector<Row> out;
    for (int j = first; j < first + SIZES[i]; j++) {
        const double xb = BETA[0] + BETA[1] * X2[j];
        const double mu = std::exp(xb + OFFSET[j]);
        const double s = std::sqrt(mu);
        out.push_back({(Y[j] - mu) / s, (mu * xb + Y[j] - mu) / s, {s, s * X2[j]}});
    }
    return out;
}

// Element (a, c) of the inverse of the n x n block of R (independence when
// exchangeable is false).
double r_inv(int n, int a, int c, bool exchangeable)
{
    if (!exchangeable)
        return a == c ? 1.0 : 0.0;
    return ((a == c ? 1.0 : 0.0) - ALPHA / (1 + (n - 1) * ALPHA)) / (1 - ALPHA);
}

// A_i = D~_i' R_i^-1, p x n.
std::vector<double> left_factor(const std::vector<Row> &r, bool exchangeable)
{
    const int n = (int) r.size();
    std::vector<double> A(P * n, 0.0);
    for (int k = 0; k < P; k++)
        for (int c = 0; c < n; c++)
            for (int a = 0; a < n; a++)
                A[k * n + c] += r[a].D[k] * r_inv(n, a, c, exchangeable);
    return A;
}

::testing::AssertionResult Near(const char *what, double actual, double expected)
{
    if (std::fabs(actual - expected) <= 1e-12 * (1 + std::fabs(expected)))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << what << ": " << actual << ", expected " << expected;
}

class Passes : public RTest {};

TEST_F(Passes, MomentSumsOfTheExchangeableStructure)
{
    static Fit f;
    MOMENT_SUMS sums;
    ASSERT_TRUE(Completed(in_r([&] {
        make_fit(&f, CORR_EXCH);
        sums = moment_pass(&f.data, beta_record());
    })));
    double sum_sq = 0, per_size = 0, pair_sum = 0, pair_mean = 0, pair_count = 0, multi = 0;
    for (int i = 0; i < K; i++) {
        const std::vector<Row> r = rows_of(i);
        const int n = (int) r.size();
        double s = 0, pairs = 0;
        for (int a = 0; a < n; a++) {
            s += r[a].e * r[a].e;
            for (int c = 0; c < n; c++)
                if (c != a)
                    pairs += r[a].e * r[c].e;
        }
        sum_sq += s;
        per_size += s / n;
        if (n > 1) {
            multi += 1;
            pair_sum += pairs;
            pair_mean += pairs / (n * (n - 1.0));
            pair_count += n * (n - 1.0);
        }
    }
    EXPECT_TRUE(Near("sum_sq", sums.sum_sq, sum_sq));
    EXPECT_TRUE(Near("sum_sq_per_size", sums.sum_sq_per_size, per_size));
    EXPECT_EQ(sums.n_multi, 3.0);
    EXPECT_EQ(sums.pair_count, 20.0);
    EXPECT_TRUE(Near("pair_sum", sums.pair_sum, pair_sum));
    EXPECT_TRUE(Near("pair_mean_sum", sums.pair_mean_sum, pair_mean));
    EXPECT_TRUE(Near("alpha", sums.alpha, pair_sum / ((sum_sq / (N - P)) * (pair_count - 2 * P))));
    EXPECT_EQ(sums.corr_accum, nullptr);
}

// The unstructured accumulator: each cluster's e_i e_i' added into its
// leading n_i x n_i corner, the total scaled by K / (n_multi sum_i e_i'e_i / n_i).
TEST_F(Passes, MomentAccumulatorOfTheUnstructuredStructure)
{
    static Fit f;
    MOMENT_SUMS sums;
    ASSERT_TRUE(Completed(in_r([&] {
        make_fit(&f, CORR_UNSTR);
        sums = moment_pass(&f.data, beta_record());
    })));
    ASSERT_NE(sums.corr_accum, nullptr);
    ASSERT_EQ(sums.corr_accum->nrows, V);
    ASSERT_EQ(sums.corr_accum->ncols, V);
    double accum[V][V] = {};
    double per_size = 0;
    for (int i = 0; i < K; i++) {
        const std::vector<Row> r = rows_of(i);
        const int n = (int) r.size();
        double s = 0;
        for (int a = 0; a < n; a++) {
            s += r[a].e * r[a].e;
            for (int c = 0; c < n; c++)
                accum[a][c] += r[a].e * r[c].e;
        }
        per_size += s / n;
    }
    const double scale = K / (3.0 * per_size);
    for (int a = 0; a < V; a++)
        for (int c = 0; c < V; c++)
            EXPECT_TRUE(Near("accumulator", sums.corr_accum->data[a * V + c], scale * accum[a][c]))
                << "element " << a << ", " << c;
}

TEST_F(Passes, EstimatingSums)
{
    for (bool exchangeable : {false, true}) {
        SCOPED_TRACE(exchangeable ? "exchangeable" : "independence");
        static Fit f;
        ZK_GEE_MATRIX *S_z = nullptr, *S_D = nullptr;
        ASSERT_TRUE(Completed(in_r([&] {
            make_fit(&f, exchangeable ? CORR_EXCH : CORR_INDEP);
            estimating_pass(&f.data, beta_record(), exchangeable ? exchangeable_R() : nullptr,
                            &S_z, &S_D);
        })));
        double sz[P] = {}, sd[P][P] = {};
        for (int i = 0; i < K; i++) {
            const std::vector<Row> r = rows_of(i);
            const int n = (int) r.size();
            const std::vector<double> A = left_factor(r, exchangeable);
            for (int k = 0; k < P; k++)
                for (int a = 0; a < n; a++) {
                    sz[k] += A[k * n + a] * r[a].z;
                    for (int c = 0; c < P; c++)
                        sd[k][c] += A[k * n + a] * r[a].D[c];
                }
        }
        for (int k = 0; k < P; k++) {
            EXPECT_TRUE(Near("S_z", S_z->data[k], sz[k]));
            for (int c = 0; c < P; c++)
                EXPECT_TRUE(Near("S_D", S_D->data[k * P + c], sd[k][c]));
        }
    }
}

// H = sum_i A_i D~_i, the cluster scores U_i = A_i e_i in cluster order and
// B = sum_i U_i U_i'.
TEST_F(Passes, FinalSumsAndClusterScores)
{
    for (bool exchangeable : {false, true}) {
        SCOPED_TRACE(exchangeable ? "exchangeable" : "independence");
        static Fit f;
        FINAL_SUMS sums;
        ASSERT_TRUE(Completed(in_r([&] {
            make_fit(&f, exchangeable ? CORR_EXCH : CORR_INDEP);
            sums = final_pass(&f.data, beta_record(), exchangeable ? exchangeable_R() : nullptr);
        })));
        double H[P][P] = {}, B[P][P] = {}, sum_sq = 0, per_size = 0;
        ASSERT_EQ(sums.scores->nrows, K);
        for (int i = 0; i < K; i++) {
            const std::vector<Row> r = rows_of(i);
            const int n = (int) r.size();
            const std::vector<double> A = left_factor(r, exchangeable);
            double U[P] = {}, s = 0;
            for (int a = 0; a < n; a++)
                s += r[a].e * r[a].e;
            for (int k = 0; k < P; k++)
                for (int a = 0; a < n; a++) {
                    U[k] += A[k * n + a] * r[a].e;
                    for (int c = 0; c < P; c++)
                        H[k][c] += A[k * n + a] * r[a].D[c];
                }
            for (int k = 0; k < P; k++) {
                EXPECT_TRUE(Near("U", sums.scores->data[i * P + k], U[k])) << "cluster " << i;
                for (int c = 0; c < P; c++)
                    B[k][c] += U[k] * U[c];
            }
            sum_sq += s;
            per_size += s / n;
        }
        for (int k = 0; k < P; k++)
            for (int c = 0; c < P; c++) {
                EXPECT_TRUE(Near("H", sums.H->data[k * P + c], H[k][c]));
                EXPECT_TRUE(Near("B", sums.B->data[k * P + c], B[k][c]));
            }
        EXPECT_TRUE(Near("sum_sq", sums.sum_sq, sum_sq));
        EXPECT_TRUE(Near("sum_sq_per_size", sums.sum_sq_per_size, per_size));
    }
}

} // namespace
