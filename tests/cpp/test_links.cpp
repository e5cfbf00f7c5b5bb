// Every link's mean and derivative and every variance function, through the
// engine's per-cluster functions, against closed forms on a grid of linear
// predictors that reaches far past the range of exp (±1e30, ±700) and of the
// normal tails (±30), with trial counts 1 and 3.
//
// A closed form written with the same operations as the engine's formula
// must give the same bits, infinities and NaN included (the values at the
// extremes are whatever IEEE arithmetic makes of the formula). Where the
// engine computes the value another way (the normal distribution functions,
// exp(-exp(eta)) taken as 1 - F in the cloglog derivative), the tolerance is
// stated with the case.
#include "eta_grid.h"
#include "r_session.h"

#include "gee/gee_engine.h"
#include "gee/links.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace {

using namespace eta_grid;
constexpr int N = N_GRID;
constexpr int P = 2;
// Design row (1, X2): D_j = g_j (1, X2) shows the row scaling.
const double X2 = -0.75;

// Row r of the cluster: eta GRID[r / N_TRIALS], trials TRIAL_COUNTS[r % N_TRIALS].
double eta_of(int r) { return GRID[r / N_TRIALS]; }
double trials_of(int r) { return TRIAL_COUNTS[r % N_TRIALS]; }
double x_of(int r, int k) { return k == 0 ? 1.0 : X2; }

// ---- closed forms: mean, derivative factor g = d mu / d eta ----------------

double identity_mean(double eta, double) { return eta; }
double identity_factor(double, double) { return 1.0; }

double log_mean(double eta, double) { return std::exp(eta); }
double log_factor(double eta, double) { return std::exp(eta); }

double logit_mean(double eta, double t)
{
    const double e = std::exp(eta);
    return (t * e) / (1.0 + e);
}
double logit_factor(double eta, double t)
{
    const double mu = logit_mean(eta, t);
    return mu * (1.0 - mu / t);
}

double recip_mean(double eta, double) { return 1.0 / eta; }
double recip_factor(double eta, double)
{
    const double r = 1.0 / eta;
    return -(r * r);
}

// Phi(x) = erfc(-x / sqrt 2) / 2 and phi(x) = exp(-x^2 / 2) / sqrt(2 pi),
// other routes than R's pnorm and dnorm. The rounding of the argument of
// erfc (or exp) is magnified in the tail by about x^2, so the tolerance is
// 64 ulp relative times 1 + eta^2; where the tails underflow or saturate both
// routes give the same zeros and ones.
double probit_mean(double eta, double t) { return t * (0.5 * std::erfc(-eta / std::sqrt(2.0))); }
double probit_factor(double eta, double t)
{
    return t * (std::exp(-0.5 * eta * eta) / std::sqrt(2.0 * M_PI));
}
double probit_tolerance(double eta, double, double expected)
{
    return std::ldexp(64.0, -53) * (1.0 + eta * eta) * std::fabs(expected);
}

double cloglog_mean(double eta, double t) { return t * (1.0 - std::exp(-std::exp(eta))); }
double cloglog_factor(double eta, double t)
{
    const double e = std::exp(eta);
    return (t * e) * std::exp(-e);
}
// The engine's factor is (t e)(1 - F), F = 1 - exp(-e) rounded: 1 - F
// differs from exp(-e) by at most 2^-53, and two roundings of a product at
// most |t e| add 2^-53 each, so |g - closed form| <= |t e| 2^-51.
double cloglog_tolerance(double eta, double t, double)
{
    return std::fabs(t * std::exp(eta)) * std::ldexp(1.0, -51);
}

typedef double (*closed_form)(double eta, double t);
typedef double (*tolerance)(double eta, double t, double expected);

struct LinkCase {
    const char *name;
    int link;
    closed_form mean, factor;
    tolerance mean_tol, factor_tol; // nullptr: the same bits
};

const LinkCase LINKS[] = {
    {"identity", LINK_IDENTITY, identity_mean, identity_factor, nullptr, nullptr},
    {"log", LINK_LOG, log_mean, log_factor, nullptr, nullptr},
    {"logit", LINK_LOGIT, logit_mean, logit_factor, nullptr, nullptr},
    {"recip", LINK_RECIP, recip_mean, recip_factor, nullptr, nullptr},
    {"probit", LINK_PROBIT, probit_mean, probit_factor, probit_tolerance, probit_tolerance},
    {"cloglog", LINK_CLOGLOG, cloglog_mean, cloglog_factor, nullptr, cloglog_tolerance},
};

// NaN matches any NaN; with no tolerance (or an infinite expectation) the
// bits must agree, signed zeros included; otherwise |actual - expected| <= tol.
::testing::AssertionResult Matches(double actual, double expected, double tol, const char *what,
                                   int row)
{
    char where[160];
    std::snprintf(where, sizeof where, "%s at eta = %g, t = %g: %.17g, expected %.17g (tol %g)",
                  what, eta_of(row), trials_of(row), actual, expected, tol);
    if (std::isnan(expected))
        return std::isnan(actual) ? ::testing::AssertionSuccess()
                                  : ::testing::AssertionFailure() << where;
    if (tol == 0.0 || std::isinf(expected))
        return same_bits(actual, expected) ? ::testing::AssertionSuccess()
                                           : ::testing::AssertionFailure() << where;
    return std::fabs(actual - expected) <= tol ? ::testing::AssertionSuccess()
                                               : ::testing::AssertionFailure() << where;
}

// The kept blocks of the cluster (eta scratch, as the passes hand it over).
struct Cluster {
    ZK_GEE_MATRIX *eta, *X, *trials, *ones;
};

Cluster make_cluster() // inside in_r
{
    Cluster c;
    c.eta = ZK_GEE_create_matrix(N, 1, 0);
    c.X = ZK_GEE_create_matrix(N, P, 1);
    c.trials = ZK_GEE_create_matrix(N, 1, 1);
    for (int r = 0; r < N; r++) {
        c.eta->data[r] = eta_of(r);
        c.trials->data[r] = trials_of(r);
        for (int k = 0; k < P; k++)
            c.X->data[r * P + k] = x_of(r, k);
    }
    c.ones = ZK_GEE_ones(N);
    c.ones->keep = 1;
    return c;
}

class Links : public RTest {};

TEST_F(Links, MeanAndDerivativeMatchTheClosedForms)
{
    for (const LinkCase &lc : LINKS) {
        SCOPED_TRACE(lc.name);
        Cluster c = {};
        ZK_GEE_MATRIX *mu = nullptr, *D = nullptr;
        ASSERT_TRUE(Completed(in_r([&] {
            c = make_cluster();
            mean_and_derivative(c.eta, c.X, c.trials, c.ones, lc.link, &mu, &D);
        })));
        ASSERT_EQ(mu->nrows, N);
        ASSERT_EQ(mu->ncols, 1);
        ASSERT_EQ(D->nrows, N);
        ASSERT_EQ(D->ncols, P);
        for (int r = 0; r < N; r++) {
            const double eta = eta_of(r), t = trials_of(r);
            const double mean = lc.mean(eta, t), g = lc.factor(eta, t);
            const double mean_tol = lc.mean_tol ? lc.mean_tol(eta, t, mean) : 0.0;
            const double g_tol = lc.factor_tol ? lc.factor_tol(eta, t, g) : 0.0;
            EXPECT_TRUE(Matches(mu->data[r], mean, mean_tol, "mu", r));
            for (int k = 0; k < P; k++) {
                // |fl(a x) - fl(b x)| <= |x| |a - b| + 2^-53 (|a x| + |b x|)
                // <= 2 |x| g_tol for the tolerances above.
                const double x = x_of(r, k);
                EXPECT_TRUE(Matches(D->data[r * P + k], g * x, 2.0 * std::fabs(x) * g_tol,
                                    k == 0 ? "D[, 1]" : "D[, 2]", r));
            }
        }
        // The design rows and trial counts survive unchanged.
        for (int r = 0; r < N; r++) {
            EXPECT_EQ(c.trials->data[r], trials_of(r));
            for (int k = 0; k < P; k++)
                EXPECT_EQ(c.X->data[r * P + k], x_of(r, k));
        }
    }
}

// The moment pass's mean is the same formula; outside the Binomial variance
// the divergence guard lets every value through.
TEST_F(Links, GuardedMeanMatchesTheClosedFormsOutsideTheBinomialVariance)
{
    for (const LinkCase &lc : LINKS) {
        SCOPED_TRACE(lc.name);
        ZK_GEE_MATRIX *mu = nullptr;
        ASSERT_TRUE(Completed(in_r([&] {
            Cluster c = make_cluster();
            mu = guarded_mean(c.eta, c.trials, c.ones, lc.link, VAR_POISSON);
        })));
        ASSERT_EQ(mu->nrows, N);
        EXPECT_EQ(mu->keep, 1u);
        for (int r = 0; r < N; r++) {
            const double mean = lc.mean(eta_of(r), trials_of(r));
            const double tol = lc.mean_tol ? lc.mean_tol(eta_of(r), trials_of(r), mean) : 0.0;
            EXPECT_TRUE(Matches(mu->data[r], mean, tol, "mu", r));
        }
    }
}

// Under the Binomial variance the grid's largest fitted probability (1, from
// eta = 700) stops the binomial links; the others have no guard.
TEST_F(Links, GuardOnTheGridUnderTheBinomialVariance)
{
    const struct {
        int link;
        const char *message; // nullptr: completes
    } cases[] = {
        {LINK_IDENTITY, nullptr},
        {LINK_LOG, nullptr},
        {LINK_RECIP, nullptr},
        {LINK_LOGIT, "Cgee: error: logistic model for probability has fitted value very close "
                     "to 1.\nestimates diverging; iteration terminated."},
        {LINK_PROBIT, "Cgee: estimates diverging; iteration terminated"},
        {LINK_CLOGLOG, "Cgee: error: cloglog model for probability has fit ted value very "
                       "close to 1.\nestimates diverging; iteration terminated."},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.link);
        RResult r = in_r([&] {
            Cluster c = make_cluster();
            guarded_mean(c.eta, c.trials, c.ones, tc.link, VAR_BINOMIAL);
        });
        if (tc.message == nullptr)
            EXPECT_TRUE(Completed(r));
        else
            EXPECT_TRUE(FailedWith(r, tc.message));
    }
}

// ---- variance functions: w = 1 / sqrt(v(mu)) --------------------------------

double poisson_weight(double mu, double) { return 1.0 / std::sqrt(mu); }
double binomial_weight(double mu, double t) { return 1.0 / std::sqrt(mu * (1.0 - mu / t)); }
double gamma_weight(double mu, double) { return 1.0 / std::sqrt(mu * mu); }

// Each variance function on the means of every link over the grid (negative
// means give NaN weights, zero means infinite ones, as the formula does).
TEST_F(Links, VarianceWeightsMatchTheClosedForms)
{
    const struct {
        const char *name;
        int var_mean_rel;
        double (*weight)(double mu, double t); // nullptr: no weights
    } variances[] = {
        {"Gaussian", VAR_GAUSSIAN, nullptr},
        {"Poisson", VAR_POISSON, poisson_weight},
        {"Binomial", VAR_BINOMIAL, binomial_weight},
        {"Gamma", VAR_GAMMA, gamma_weight},
    };
    for (const LinkCase &lc : LINKS) {
        for (const auto &vc : variances) {
            SCOPED_TRACE(std::string(lc.name) + " link, " + vc.name + " variance");
            ZK_GEE_MATRIX *mu = nullptr, *mu_copy = nullptr, *w = nullptr;
            ASSERT_TRUE(Completed(in_r([&] {
                Cluster c = make_cluster();
                ZK_GEE_MATRIX *D;
                mean_and_derivative(c.eta, c.X, c.trials, c.ones, lc.link, &mu, &D);
                mu->keep = 1; // as the passes hand it over
                mu_copy = ZK_GEE_duplicate(mu);
                w = variance_weights(mu, c.trials, c.ones, vc.var_mean_rel);
            })));
            EXPECT_TRUE(IsReleased(mu, 1)); // released once the weights are formed
            if (vc.weight == nullptr) {
                EXPECT_EQ(w, nullptr);
                continue;
            }
            ASSERT_NE(w, nullptr);
            ASSERT_EQ(w->nrows, N);
            ASSERT_EQ(w->ncols, 1);
            for (int r = 0; r < N; r++)
                EXPECT_TRUE(Matches(w->data[r], vc.weight(mu_copy->data[r], trials_of(r)), 0.0,
                                    "w", r));
        }
    }
}

} // namespace
