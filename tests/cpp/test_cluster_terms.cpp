// The element-by-element cluster terms against the record functions of
// links.h composed the way the passes compose them, for every link and
// variance on a grid of linear predictors that reaches far past the range of
// exp (±1e30, ±700) and of the normal tails (±30), with trial counts 1 and 3.
//
// The two routes form every value with the same operations in the same
// order, so mu, D~_i, e_i, z~_i and A_i must agree to the bit: infinities,
// NaN (sign and payload) and signed zeros included. Where the moment pass's
// divergence guard stops the fit, both routes must stop on the same clusters
// with the same message.
#include "eta_grid.h"
#include "r_session.h"

#include "gee/cluster_terms.h"
#include "gee/gee_engine.h"
#include "gee/links.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using namespace eta_grid;
// Grid rows 3 * N_TRIALS .. 6 * N_TRIALS - 1: eta in {-2.5, 0, 0.5}, where
// every term is finite.
constexpr int FINITE_FIRST = 3 * N_TRIALS, FINITE_ROWS = 3 * N_TRIALS;
constexpr int P = 2;
// Design rows (a_j, -0.75 a_j) with a_j a power of two and beta = (0.75, 1):
// X_j beta = 0.0 + 0.75 a_j - 0.75 a_j is exactly +0, so eta_j = 0 + offset_j
// is the grid value carried by the offset, while D_i beta and the row
// scaling of D_i still see both columns. The factors a_j and the responses
// differ from row to row (with periods that the clusters' starts do not
// share), so reading another cluster's rows changes D_i and z~_i.
const double ROW_SCALES[] = {1, 2, 0.5, 4, 0.25};
const double Y_FRACTIONS[] = {0.4, 0.15, 0.8};
constexpr int N_SCALES = sizeof ROW_SCALES / sizeof ROW_SCALES[0];
constexpr int N_FRACTIONS = sizeof Y_FRACTIONS / sizeof Y_FRACTIONS[0];
const double BETA[P] = {0.75, 1.0};

// The clusters: the whole grid, its finite rows, then each grid row alone
// (so the guard is seen row by row, a NaN first probability included).
constexpr int K = 2 + N_GRID;
constexpr int N_OBS = N_GRID + FINITE_ROWS + N_GRID;

const char *const LINK_NAMES[] = {"identity", "log", "logit", "recip", "probit", "cloglog"};
const char *const VARIANCE_NAMES[] = {"Gaussian", "Poisson", "Binomial", "Gamma"};

// The caller's arrays of one fit, and the GEE_DATA that read_input makes of
// them: the arrays read in place, clusters as runs of rows.
struct Fit {
    double x[N_OBS * P]; // column-major
    double y[N_OBS], offset[N_OBS], trials[N_OBS];
    double eta[N_OBS]; // the grid value of each row
    int cluster_start[K + 1];
    GEE_DATA data;
};

void fill_row(Fit *f, int row, int grid_row)
{
    const double eta = GRID[grid_row / N_TRIALS], t = TRIAL_COUNTS[grid_row % N_TRIALS];
    const double a = ROW_SCALES[row % N_SCALES];
    f->x[row] = a;
    f->x[N_OBS + row] = -0.75 * a;
    f->offset[row] = eta;
    f->eta[row] = eta;
    f->trials[row] = t;
    f->y[row] = Y_FRACTIONS[row % N_FRACTIONS] * t;
}

void make_fit(Fit *f, int link, int var_mean_rel)
{
    int row = 0, c = 0;
    f->cluster_start[c++] = row;
    for (int g = 0; g < N_GRID; g++)
        fill_row(f, row++, g);
    f->cluster_start[c++] = row;
    for (int g = FINITE_FIRST; g < FINITE_FIRST + FINITE_ROWS; g++)
        fill_row(f, row++, g);
    for (int g = 0; g < N_GRID; g++) {
        f->cluster_start[c++] = row;
        fill_row(f, row++, g);
    }
    f->cluster_start[c] = row;

    GEE_DATA &d = f->data;
    std::memset(&d, 0, sizeof d);
    d.link = link;
    d.var_mean_rel = var_mean_rel;
    d.corstr = CORR_INDEP;
    d.m_dep = 1;
    d.n_clusters = K;
    d.max_cluster_size = N_GRID;
    d.x = f->x;
    d.y = f->y;
    d.offset = f->offset;
    d.trials = f->trials;
    d.cluster_start = f->cluster_start;
    d.corner_frame = nullptr;
    d.size_present = nullptr;
    d.n_obs = N_OBS;
    d.n_coef = P;
    d.moment_mode = 0;
}

int cluster_rows(const Fit &f, int i) { return f.cluster_start[i + 1] - f.cluster_start[i]; }

// ---- the record route --------------------------------------------------------

// Cluster i's kept blocks, as the passes once held them: X_i (n x p), y_i,
// offset_i, trials_i (n x 1), and the column of ones.
struct Blocks {
    ZK_GEE_MATRIX *X, *y, *offset, *trials, *ones, *beta;
};

Blocks cluster_blocks(const Fit &f, int i) // inside in_r
{
    const int first = f.cluster_start[i], n = cluster_rows(f, i);
    Blocks b;
    b.X = ZK_GEE_create_matrix(n, P, 1);
    b.y = ZK_GEE_create_matrix(n, 1, 1);
    b.offset = ZK_GEE_create_matrix(n, 1, 1);
    b.trials = ZK_GEE_create_matrix(n, 1, 1);
    for (int j = 0; j < n; j++) {
        for (int k = 0; k < P; k++)
            b.X->data[j * P + k] = f.x[k * N_OBS + first + j];
        b.y->data[j] = f.y[first + j];
        b.offset->data[j] = f.offset[first + j];
        b.trials->data[j] = f.trials[first + j];
    }
    b.ones = ZK_GEE_ones(n);
    b.ones->keep = 1;
    b.beta = ZK_GEE_create_matrix(P, 1, 1);
    for (int k = 0; k < P; k++)
        b.beta->data[k] = BETA[k];
    return b;
}

// Moment pass: mu (a copy taken before the weights release it) and e_i.
void record_pearson_residuals(const Fit &f, int i, ZK_GEE_MATRIX **mu_out, ZK_GEE_MATRIX **e)
{
    const GEE_DATA &d = f.data;
    Blocks b = cluster_blocks(f, i);
    ZK_GEE_MATRIX *eta = linear_predictor(b.X, b.beta, b.offset);
    ZK_GEE_MATRIX *mu = guarded_mean(eta, b.trials, b.ones, d.link, d.var_mean_rel);
    ZK_GEE_MATRIX *raw = ZK_GEE_matsub(b.y, mu);
    *mu_out = ZK_GEE_duplicate(mu);
    ZK_GEE_MATRIX *w = variance_weights(mu, b.trials, b.ones, d.var_mean_rel);
    *e = pearson_scale(w, raw);
}

// Estimating (add_step) and final passes: mu, D~_i and z~_i or e_i.
void record_scaled_terms(const Fit &f, int i, bool add_step, ZK_GEE_MATRIX **mu_out,
                         ZK_GEE_MATRIX **D_scaled, ZK_GEE_MATRIX **column)
{
    const GEE_DATA &d = f.data;
    Blocks b = cluster_blocks(f, i);
    ZK_GEE_MATRIX *eta = linear_predictor(b.X, b.beta, b.offset);
    ZK_GEE_MATRIX *mu, *D;
    mean_and_derivative(eta, b.X, b.trials, b.ones, d.link, &mu, &D);
    mu->keep = 1;
    D->keep = 1;
    ZK_GEE_MATRIX *q = ZK_GEE_matsub(b.y, mu);
    if (add_step)
        q = ZK_GEE_matadd(ZK_GEE_matmult(D, b.beta), q);
    *mu_out = ZK_GEE_duplicate(mu);
    ZK_GEE_MATRIX *w = variance_weights(mu, b.trials, b.ones, d.var_mean_rel);
    if (w == nullptr) {
        *D_scaled = D;
        *column = q;
        return;
    }
    w->keep = 1;
    D->keep = 0;
    *D_scaled = pearson_scale(w, D);
    (*D_scaled)->keep = 1;
    *column = pearson_scale(w, q);
}

// ---- comparison --------------------------------------------------------------

// The n x m values at `actual` (row-major) have the bits of the record's.
::testing::AssertionResult SameValues(const char *what, int cluster, const double *actual,
                                      const ZK_GEE_MATRIX *expected, int rows, int cols)
{
    if (expected->nrows != rows || expected->ncols != cols)
        return ::testing::AssertionFailure()
               << what << " of cluster " << cluster << ": record is " << expected->nrows << " x "
               << expected->ncols << ", expected " << rows << " x " << cols;
    for (int k = 0; k < rows * cols; k++) {
        if (std::memcmp(&actual[k], &expected->data[k], sizeof(double)) != 0) {
            char msg[200];
            std::snprintf(msg, sizeof msg, "%s of cluster %d, element %d: %.17g, record %.17g",
                          what, cluster, k, actual[k], expected->data[k]);
            return ::testing::AssertionFailure() << msg;
        }
    }
    return ::testing::AssertionSuccess();
}

class ClusterTerms : public RTest {};

// The design and offsets put the grid's values into eta exactly, in every
// cluster.
TEST_F(ClusterTerms, TheLinearPredictorIsTheGrid)
{
    static Fit f;
    make_fit(&f, LINK_IDENTITY, VAR_GAUSSIAN);
    for (int i = 0; i < K; i++) {
        ZK_GEE_MATRIX *eta = nullptr;
        ASSERT_TRUE(Completed(in_r([&] {
            Blocks b = cluster_blocks(f, i);
            eta = linear_predictor(b.X, b.beta, b.offset);
        })));
        EXPECT_TRUE(SameValues("eta", i, f.eta + f.cluster_start[i], eta, cluster_rows(f, i), 1));
    }
}

// Loading cluster i copies its own design rows, row-major, and no other's.
TEST_F(ClusterTerms, LoadCopiesTheClustersOwnRows)
{
    static Fit f;
    make_fit(&f, LINK_LOG, VAR_POISSON);
    CLUSTER_TERMS t;
    ASSERT_TRUE(Completed(in_r([&] { cluster_terms_init(&f.data, &t); })));
    for (int i = 0; i < K; i++) {
        ASSERT_TRUE(Completed(in_r([&] { cluster_terms_load(&f.data, i, &t); })));
        const int first = f.cluster_start[i];
        ASSERT_EQ(t.first, first);
        ASSERT_EQ(t.n, cluster_rows(f, i));
        for (int j = 0; j < t.n; j++) {
            EXPECT_EQ(t.X[j * P], ROW_SCALES[(first + j) % N_SCALES]) << "cluster " << i;
            EXPECT_EQ(t.X[j * P + 1], -0.75 * ROW_SCALES[(first + j) % N_SCALES])
                << "cluster " << i;
        }
    }
}

TEST_F(ClusterTerms, ScaledTermsHaveTheBitsOfTheRecordRoute)
{
    static Fit f;
    for (int link = 0; link < 6; link++) {
        for (int var = 0; var < 4; var++) {
            for (bool add_step : {true, false}) {
                SCOPED_TRACE(std::string(LINK_NAMES[link]) + " link, " + VARIANCE_NAMES[var] +
                             " variance, " + (add_step ? "working response" : "residual"));
                make_fit(&f, link, var);
                CLUSTER_TERMS t;
                ASSERT_TRUE(Completed(in_r([&] { cluster_terms_init(&f.data, &t); })));
                for (int i = 0; i < K; i++) {
                    const int n = cluster_rows(f, i);
                    ZK_GEE_MATRIX *mu = nullptr, *D = nullptr, *col = nullptr;
                    ASSERT_TRUE(Completed(in_r([&] {
                        cluster_terms_load(&f.data, i, &t);
                        cluster_scaled_terms(&f.data, BETA, add_step, &t);
                        record_scaled_terms(f, i, add_step, &mu, &D, &col);
                    })));
                    ASSERT_EQ(t.n, n);
                    EXPECT_TRUE(SameValues("mu", i, t.mu, mu, n, 1));
                    EXPECT_TRUE(SameValues("D~", i, t.D, D, n, P));
                    EXPECT_TRUE(SameValues(add_step ? "z~" : "e", i, t.col, col, n, 1));
                }
            }
        }
    }
}

// Under the binomial variance the binomial links stop on the clusters whose
// largest fitted probability is at the boundary (or NaN); both routes stop
// on the same ones with the same message, and agree wherever they go on.
TEST_F(ClusterTerms, PearsonResidualsHaveTheBitsAndTheGuardOfTheRecordRoute)
{
    static Fit f;
    for (int link = 0; link < 6; link++) {
        for (int var = 0; var < 4; var++) {
            SCOPED_TRACE(std::string(LINK_NAMES[link]) + " link, " + VARIANCE_NAMES[var] +
                         " variance");
            make_fit(&f, link, var);
            CLUSTER_TERMS t;
            ASSERT_TRUE(Completed(in_r([&] { cluster_terms_init(&f.data, &t); })));
            // The whole grid holds a fitted probability of 1 (eta = 700), so
            // exactly the guarded models stop on it.
            const bool guarded = var == VAR_BINOMIAL && (link == LINK_LOGIT ||
                                                         link == LINK_PROBIT ||
                                                         link == LINK_CLOGLOG);
            for (int i = 0; i < K; i++) {
                SCOPED_TRACE(i);
                const int n = cluster_rows(f, i);
                RResult fused = in_r([&] {
                    cluster_terms_load(&f.data, i, &t);
                    cluster_pearson_residuals(&f.data, BETA, &t);
                });
                ZK_GEE_MATRIX *mu = nullptr, *e = nullptr;
                RResult record = in_r([&] { record_pearson_residuals(f, i, &mu, &e); });
                ASSERT_EQ(fused.outcome, record.outcome) << fused.message << " / " << record.message;
                if (i == 0) {
                    EXPECT_EQ(record.outcome,
                              guarded ? ROutcome::error : ROutcome::completed);
                }
                if (record.outcome != ROutcome::completed) {
                    EXPECT_STREQ(fused.message, record.message);
                    continue;
                }
                EXPECT_TRUE(SameValues("mu", i, t.mu, mu, n, 1));
                EXPECT_TRUE(SameValues("e", i, t.col, e, n, 1));
            }
        }
    }
}

// A_i = D~_i' R_inv for a full, unsymmetric R_inv, and D~_i' under
// independence, on the whole grid and on its finite rows.
TEST_F(ClusterTerms, LeftFactorHasTheBitsOfTheKernelProduct)
{
    static Fit f;
    for (int link = 0; link < 6; link++) {
        for (int var = 0; var < 4; var++) {
            SCOPED_TRACE(std::string(LINK_NAMES[link]) + " link, " + VARIANCE_NAMES[var] +
                         " variance");
            make_fit(&f, link, var);
            CLUSTER_TERMS t;
            ASSERT_TRUE(Completed(in_r([&] { cluster_terms_init(&f.data, &t); })));
            for (int i = 0; i < 2; i++) {
                const int n = cluster_rows(f, i);
                ZK_GEE_MATRIX *A = nullptr, *A_indep = nullptr, *R_inv = nullptr;
                double fused_A[P * N_GRID], fused_indep[P * N_GRID];
                ASSERT_TRUE(Completed(in_r([&] {
                    R_inv = ZK_GEE_create_matrix(n, n, 1);
                    for (int a = 0; a < n; a++)
                        for (int c = 0; c < n; c++)
                            R_inv->data[a * n + c] =
                                a == c ? 1.3 : (a < c ? 0.1 : -0.35) / (double) (1 + a + 2 * c);
                    cluster_terms_load(&f.data, i, &t);
                    cluster_scaled_terms(&f.data, BETA, true, &t);
                    cluster_left_factor(&f.data, R_inv->data, &t);
                    std::memcpy(fused_A, t.A, sizeof(double) * P * n);
                    cluster_left_factor(&f.data, nullptr, &t);
                    std::memcpy(fused_indep, t.A, sizeof(double) * P * n);

                    ZK_GEE_MATRIX *mu, *D, *col;
                    record_scaled_terms(f, i, true, &mu, &D, &col);
                    A_indep = ZK_GEE_transpose(D);
                    A_indep->keep = 1;
                    A = ZK_GEE_matmult(ZK_GEE_transpose(D), R_inv);
                })));
                EXPECT_TRUE(SameValues("A", i, fused_A, A, P, n));
                EXPECT_TRUE(SameValues("A (independence)", i, fused_indep, A_indep, P, n));
            }
        }
    }
}

} // namespace
