// dgefa_ and dgedi_ called directly: pivots, status, factors, the
// determinant pair, the job digits, and the cases where they must return
// without doing anything or without normalising a non-finite mantissa.
#include "linpack/linpack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Small column-major matrices with results known by hand are passed to the two routines, and the
// outputs are compared exactly wherever the arithmetic allows it. Data flows from dgefa_, which
// overwrites the matrix with its factors and records the pivots, into dgedi_, which needs both;
// the helper factor() does the first half for most tests. The non-finite cases skip it and supply
// factors and pivots directly. Arrays that must stay untouched are filled with marker values or
// compared byte for byte with a copy.
const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

// Equal values (NaN matches NaN; the sign of a zero is not compared, since a
// BLAS may produce either zero).
::testing::AssertionResult ValuesAre(const std::vector<double> &got, const std::vector<double> &want)
{
    // Sizes are compared first because the loop runs over got and indexes want with the same k.
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << got.size() << " values, expected " << want.size();
    for (size_t k = 0; k < got.size(); k++) {
        const bool ok = std::isnan(want[k]) ? std::isnan(got[k]) : got[k] == want[k];
        if (!ok)
            return ::testing::AssertionFailure() << "position " << k << " is " << got[k]
                                                 << ", expected " << want[k];
    }
    return ::testing::AssertionSuccess();
}

// Stricter than ValuesAre: comparing bytes tells 0.0 from -0.0, so it suits checks that an array
// was not written to. The size test comes first so that memcmp stays within both arrays.
bool same_bits(const std::vector<double> &a, const std::vector<double> &b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// The state handed from dgefa_ to dgedi_: a holds the factors in place of the matrix, and ipvt the
// row chosen at each step, counted from 1.
struct Factored {
    std::vector<double> a;
    std::vector<int> ipvt;
    int info;
};

// Column-major n x n input.
Factored factor(std::vector<double> a, int n)
{
    // The fill value -7 is neither a valid pivot nor a valid status, so an entry that dgefa_ fails
    // to set shows up in the comparison.
    Factored f{std::move(a), std::vector<int>(n, -7), -7};
    // n is passed both as leading dimension and as order, so the columns must lie back to back
    // without padding.
    dgefa_(f.a.data(), &n, &n, f.ipvt.data(), &f.info);
    return f;
}

struct StatusCase {
    const char *name;
    int n;
    std::vector<double> a; // column-major
    // 0 when no pivot was zero, otherwise the last step, counted from 1, whose pivot was zero.
    int info;
    std::vector<int> ipvt;
};

TEST(Dgefa, StatusAndPivots)
{
    // In "first of equal magnitudes" column 1 is (1, -3, 3): rows 2 and 3 tie and row 2 wins.
    // After the exchange and elimination, column 2 holds 1/3 and 1 below the first row, so step 2
    // picks row 3, giving pivots 2, 3, 3. The last pivot is the order itself, as no rows remain to
    // choose from.
    const StatusCase cases[] = {
        {"first column zero", 2, {0, 0, 1, 1}, 1, {1, 2}},
        {"no zero pivot, rows exchanged", 2, {1, 2, 4, 2}, 0, {2, 2}},
        {"largest zero step is reported", 3, {0, 0, 0, 0, 1, 0, 0, 0, 0}, 3, {1, 2, 3}},
        {"two zero steps: the later one", 3, {0, 0, 0, 0, 0, 0, 0, 0, 1}, 2, {1, 2, 3}},
        {"zero matrix", 3, {0, 0, 0, 0, 0, 0, 0, 0, 0}, 3, {1, 2, 3}},
        {"middle step zero", 3, {1, 0, 0, 0, 0, 0, 0, 0, 1}, 2, {1, 2, 3}},
        {"first of equal magnitudes", 3, {1, -3, 3, 0, 1, 0, 0, 0, 1}, 0, {2, 3, 3}},
        {"order 1, zero", 1, {0.0}, 1, {1}},
        {"order 1, minus zero", 1, {-0.0}, 1, {1}},
        {"order 1, NaN is not a zero pivot", 1, {nan}, 0, {1}},
        {"order 1, tiny", 1, {1e-300}, 0, {1}},
    };
    for (const StatusCase &c : cases) {
        Factored f = factor(c.a, c.n);
        EXPECT_EQ(f.info, c.info) << c.name;
        EXPECT_EQ(f.ipvt, c.ipvt) << c.name;
    }
}

// A column whose pivot is exactly zero is left as it is.
TEST(Dgefa, ZeroColumnLeavesTheArrayUnchanged)
{
    // The matrix is [[0, 1], [0, 1]]. Step 1 finds no nonzero pivot and is skipped, so no
    // multiplier is formed by dividing by zero and column 2 is not updated.
    const std::vector<double> a = {0, 0, 1, 1};
    Factored f = factor(a, 2);
    EXPECT_TRUE(same_bits(f.a, a));
}

// [[1, 4], [2, 2]]: rows exchanged, multiplier -0.5, U = [[2, 2], [0, 3]].
TEST(Dgefa, FactorsHoldUAndNegatedMultipliers)
{
    // Column 2 becomes (2, 4) after the exchange, and its last entry 4 - 0.5 * 2 = 3 is the second
    // pivot.
    Factored f = factor({1, 2, 4, 2}, 2);
    EXPECT_TRUE(ValuesAre(f.a, {2, -0.5, 2, 3}));
}

TEST(Dgefa, LeadingDimensionLargerThanTheOrder)
{
    const double pad = 777;
    // The 2 x 2 matrix of the previous test with an extra third row: with a leading dimension of
    // 3, column 2 starts at index 3, and indices 2 and 5 must never change.
    std::vector<double> a = {1, 2, pad, 4, 2, pad};
    const int lda = 3, n = 2;
    std::vector<int> ipvt(2, -7);
    int info = -7;
    dgefa_(a.data(), &lda, &n, ipvt.data(), &info);
    EXPECT_TRUE(ValuesAre(a, {2, -0.5, pad, 2, 3, pad}));
    EXPECT_EQ(ipvt, (std::vector<int>{2, 2}));
    EXPECT_EQ(info, 0);

    std::vector<double> det = {0, 0}, work(2, 0);
    const int job = 11;
    dgedi_(a.data(), &lda, &n, ipvt.data(), det.data(), work.data(), &job);
    EXPECT_EQ(a[2], pad);
    EXPECT_EQ(a[5], pad);
    // The pivots multiply to 2 * 3 = 6 and the single row exchange flips the sign; 6 already lies
    // in [1, 10), so the exponent stays 0.
    EXPECT_TRUE(ValuesAre(det, {-6, 0}));
    // inverse of [[1, 4], [2, 2]] = [[-1/3, 2/3], [1/3, -1/6]]
    EXPECT_NEAR(a[0], -1.0 / 3, 1e-15);
    EXPECT_NEAR(a[1], 1.0 / 3, 1e-15);
    EXPECT_NEAR(a[3], 2.0 / 3, 1e-15);
    EXPECT_NEAR(a[4], -1.0 / 6, 1e-15);
}

// Sentinels around the arrays show that nothing is read or written.
TEST(Linpack, OrderBelowOneTouchesNothing)
{
    for (int n : {0, -1, -1000}) {
        // The calls get pointers into the middle of these arrays, so an access on either side of
        // the start would meet a marker too.
        std::vector<double> a(8, 5.0), det(6, 6.0), work(8, 7.0);
        std::vector<int> ipvt(8, 9);
        int info = 42;
        const int lda = 1;
        dgefa_(a.data() + 4, &lda, &n, ipvt.data() + 4, &info);
        EXPECT_EQ(info, 42) << "n = " << n;
        // Inverse alone, determinant alone, and both.
        for (const int job : {1, 10, 11}) {
            dgedi_(a.data() + 4, &lda, &n, ipvt.data() + 4, det.data() + 3, work.data() + 4, &job);
        }
        EXPECT_EQ(a, std::vector<double>(8, 5.0)) << "n = " << n;
        EXPECT_EQ(ipvt, std::vector<int>(8, 9)) << "n = " << n;
        EXPECT_EQ(det, std::vector<double>(6, 6.0)) << "n = " << n;
        EXPECT_EQ(work, std::vector<double>(8, 7.0)) << "n = " << n;
    }
}

// The determinant is mantissa * 10^exponent, with the mantissa either 0 or of magnitude in [1,
// 10); -0.03125 is therefore stored as -3.125 and -2.
struct DetCase {
    const char *name;
    int n;
    std::vector<double> a;
    double mantissa, exponent;
};

TEST(Dgedi, DeterminantPair)
{
    // For diag(20, 0) the first factor 20 is scaled to 2 with exponent 1, then the product with 0
    // ends the loop and leaves that exponent. With the zero first, the loop ends before any
    // scaling and the exponent is 0.
    const DetCase cases[] = {
        {"diag(20, 0.5)", 2, {20, 0, 0, 0.5}, 1.0, 1.0},
        {"diag(20, 0): mantissa 0, exponent kept", 2, {20, 0, 0, 0}, 0.0, 1.0},
        {"zero first: loop stops at once", 2, {0, 0, 0, 20}, 0.0, 0.0},
        {"rows exchanged: sign flips", 2, {1, 2, 4, 2}, -6.0, 0.0},
        {"permutation", 2, {0, 1, 1, 0}, -1.0, 0.0},
        {"upper triangular, det 20", 4, {2, 0, 0, 0, 1, 5, 0, 0, 3, 1, 0.5, 0, 7, 1, 1, 4}, 2.0, 1.0},
        {"order 1, 0.5", 1, {0.5}, 5.0, -1.0},
        {"order 1, -2^-5", 1, {-0.03125}, -3.125, -2.0},
    };
    for (const DetCase &c : cases) {
        Factored f = factor(c.a, c.n);
        const std::vector<double> factors = f.a;
        std::vector<double> det = {123, 456}, work(c.n, 0);
        const int job = 10;
        dgedi_(f.a.data(), &c.n, &c.n, f.ipvt.data(), det.data(), work.data(), &job);
        EXPECT_NEAR(det[0], c.mantissa, 1e-14) << c.name;
        // The tolerance above would accept a mantissa just below 1; this demands a normalised one,
        // and an exact zero only where zero is expected.
        EXPECT_TRUE(det[0] == 0.0 ? c.mantissa == 0.0 : std::fabs(det[0]) >= 1 && std::fabs(det[0]) < 10)
            << c.name << ": mantissa " << det[0];
        EXPECT_EQ(det[1], c.exponent) << c.name;
        EXPECT_TRUE(same_bits(f.a, factors)) << c.name << ": job 10 changed the array";
    }
}

// The exponent is a whole number that may lie beyond the double range of the
// determinant itself; powers of ten keep every step exact here.
TEST(Dgedi, DeterminantBeyondTheDoubleRange)
{
    const int n = 40;
    std::vector<double> a(n * n, 0.0);
    // Each of the 40 diagonal entries adds 10 to the exponent, giving 10^400, while the largest
    // double is about 1.8 * 10^308.
    for (int i = 0; i < n; i++)
        a[i + i * n] = 1e10;
    Factored f = factor(a, n);
    std::vector<double> det = {0, 0}, work(n, 0);
    const int job = 10;
    dgedi_(f.a.data(), &n, &n, f.ipvt.data(), det.data(), work.data(), &job);
    EXPECT_EQ(det[0], 1.0);
    EXPECT_EQ(det[1], 400.0);
}

// Tens digit: determinant; units digit: inverse.
TEST(Dgedi, JobDigits)
{
    // Any nonzero digit counts as a request, so 2, 20 and 99 must act like 1, 10 and 11.
    for (const int job : {0, 1, 2, 10, 20, 11, 12, 21, 99}) {
        Factored f = factor({20, 0, 0, 0.5}, 2);
        const std::vector<double> factors = f.a;
        std::vector<double> det = {123, 456}, work = {-1, -1};
        const int n = 2;
        dgedi_(f.a.data(), &n, &n, f.ipvt.data(), det.data(), work.data(), &job);
        const bool want_det = job / 10 != 0, want_inverse = job % 10 != 0;
        if (want_det)
            EXPECT_TRUE(ValuesAre(det, {1.0, 1.0})) << "job " << job;
        else
            EXPECT_TRUE(ValuesAre(det, {123, 456})) << "job " << job << ": determinant touched";
        if (want_inverse) {
            EXPECT_TRUE(ValuesAre(f.a, {0.05, 0, 0, 2})) << "job " << job;
        } else {
            // The work array is checked only here, because computing the inverse uses it as
            // scratch space.
            EXPECT_TRUE(same_bits(f.a, factors)) << "job " << job << ": array touched";
            EXPECT_TRUE(ValuesAre(work, {-1, -1})) << "job " << job << ": work touched";
        }
    }
}

TEST(Dgedi, InverseThroughPivoting)
{
    // Column-major 4 x 4 whose elimination exchanges rows.
    const int n = 4;
    const std::vector<double> a = {1, 2, 4, 8, 3, -1, 0, 2, -2, 5, 1, 0, 0, 1, 7, -3};
    Factored f = factor(a, n);
    // A zero pivot would make the inverse divide by zero, so the status is checked before dgedi_
    // runs.
    EXPECT_EQ(f.info, 0);
    // Column 1 is (1, 2, 4, 8), so the first step must bring up row 4.
    EXPECT_EQ(f.ipvt[0], 4);
    std::vector<double> det = {0, 0}, work(n, 0);
    const int job = 11;
    dgedi_(f.a.data(), &n, &n, f.ipvt.data(), det.data(), work.data(), &job);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            double s = 0;
            // The untouched original a is multiplied by f.a, which by now holds the inverse
            // instead of the factors.
            for (int k = 0; k < n; k++)
                s += a[i + k * n] * f.a[k + j * n];
            EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-13) << "(A A^-1)(" << i << ", " << j << ")";
        }
}

// With an infinite or NaN mantissa the normalisation loops could never end;
// dgedi_ must return all the same.
struct NonFiniteCase {
    const char *name;
    std::vector<double> factors; // 2 x 2, column-major, pivots (1, 2)
};

TEST(Dgedi, ReturnsWhenTheMantissaIsNotFinite)
{
    // The last case starts from finite values: 9 needs no scaling, and 9 * 1e308 then overflows to
    // infinity.
    const NonFiniteCase cases[] = {
        {"infinite first diagonal", {inf, 0, 0, 1}},
        {"NaN first diagonal", {nan, 0, 0, 1}},
        {"infinite second diagonal", {2, 0, 0, -inf}},
        {"NaN second diagonal", {2, 0, 0, nan}},
        {"finite factors, overflowing product", {9, 0, 0, 1e308}},
    };
    const int n = 2;
    // Each step names its own row, so no exchange alters a sign or a column.
    const std::vector<int> ipvt = {1, 2};
    for (const NonFiniteCase &c : cases) {
        for (const int job : {10, 11}) {
            // A fresh copy for each job, since job 11 overwrites the factors with the inverse.
            std::vector<double> a = c.factors, det = {0, 0}, work(2, 0);
            dgedi_(a.data(), &n, &n, ipvt.data(), det.data(), work.data(), &job);
            EXPECT_FALSE(std::isfinite(det[0])) << c.name << ", job " << job << ": " << det[0];
            // An infinite exponent would pass, as floor leaves it equal to itself; a fractional or
            // NaN exponent fails.
            EXPECT_EQ(det[1], std::floor(det[1])) << c.name;
        }
    }
}

} // namespace
