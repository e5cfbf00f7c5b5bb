// Values of the arithmetic, the element maps and the reductions: sequential
// sums in the stated order with no fused multiply-add, sign-bit maps, the NaN
// rules of max_element.
#include "r_session.h"

#include <cmath>
#include <limits>

namespace {

const double inf = std::numeric_limits<double>::infinity();
// Declared inside the unnamed namespace, this hides the global nan function that <cmath> may bring
// in. As an expected value it needs its own check, because a NaN compares unequal even to itself.
const double nan = std::numeric_limits<double>::quiet_NaN();

class Values : public RTest {};

TEST_F(Values, MatmultShapesAndValues)
{
    // The results are assigned inside the lambda but read after in_r has returned, so their
    // storage has to outlive that call.
    ZK_GEE_MATRIX *col = nullptr, *sq = nullptr, *outer = nullptr;
    ASSERT_TRUE(Completed(in_r([&] {
        col = ZK_GEE_matmult(mat(2, 3, {1, 2, 3, 4, 5, 6}), mat(3, 1, {1, 0, -1}));
        // Values are listed row by row, so the first element is 1*7 + 2*9 + 3*11 = 58 and the last
        // is 4*8 + 5*10 + 6*12 = 154.
        sq = ZK_GEE_matmult(mat(2, 3, {1, 2, 3, 4, 5, 6}), mat(3, 2, {7, 8, 9, 10, 11, 12}));
        outer = ZK_GEE_matmult(mat(2, 1, {1, 2}), mat(1, 3, {3, 4, 5}));
    })));
    EXPECT_TRUE(MatrixIs(col, 2, 1, {-2, -2}));
    EXPECT_TRUE(MatrixIs(sq, 2, 2, {58, 64, 139, 154}));
    EXPECT_TRUE(MatrixIs(outer, 2, 3, {3, 4, 5, 6, 8, 10}));
}

// Each element is ((0 + a0 b0) + a1 b1) + a2 b2, rounded at every step. The
// rows are chosen so that any other order gives another value.
TEST_F(Values, MatmultSumsInAscendingInnerOrder)
{
    ZK_GEE_MATRIX *r = nullptr;
    ASSERT_TRUE(Completed(in_r([&] {
        // In double precision 1e16 + 1 rounds back to 1e16. Row one therefore runs 1, 1e16, 0, row
        // two runs 1e16, 0, 1, and row three loses its 1 against 1e100 and ends at 0.
        r = ZK_GEE_matmult(mat(3, 3, {1, 1e16, -1e16,     // reversed order gives 1
                                      1e16, -1e16, 1,     // reversed order gives 0
                                      1e100, 1, -1e100}), // exact or compensated gives 1
                           mat(3, 1, {1, 1, 1}));
    })));
    EXPECT_TRUE(MatrixIs(r, 3, 1, {0, 1, 0}));
}

// A contracted a*b + s would keep the low bits of x*x.
TEST_F(Values, MatmultRoundsEachProductBeforeAdding)
{
    // The exact square of x is 1 + 2^-29 + 2^-60. Doubles just above 1 are 2^-52 apart, so the
    // rounded product is 1 + 2^-29, which s cancels exactly.
    const double x = 1.0 + std::ldexp(1.0, -30);
    const double s = -(1.0 + std::ldexp(1.0, -29));
    ZK_GEE_MATRIX *r = nullptr;
    // s has to come first: it is then the running sum when x*x is added, and a fused step would
    // leave 2^-60 instead of 0.
    ASSERT_TRUE(Completed(in_r([&] { r = ZK_GEE_matmult(mat(1, 2, {1, x}), mat(2, 1, {s, x})); })));
    EXPECT_TRUE(MatrixIs(r, 1, 1, {0.0}));
}

TEST_F(Values, AddAndSubtractElementwise)
{
    ZK_GEE_MATRIX *sum = nullptr, *diff = nullptr;
    ASSERT_TRUE(Completed(in_r([&] {
        // The special pairs follow IEEE rules: -0.0 + -0.0 stays -0.0, and inf + -inf is NaN. The
        // subtraction below reaches the same two results with the second operand's signs flipped.
        sum = ZK_GEE_matadd(mat(2, 3, {1, 2, 3, -0.0, inf, 0.5}), mat(2, 3, {10, 20, 30, -0.0, -inf, 0.25}));
        diff = ZK_GEE_matsub(mat(2, 3, {1, 2, 3, -0.0, inf, 0.5}), mat(2, 3, {10, 20, 30, 0.0, inf, 0.25}));
    })));
    EXPECT_TRUE(MatrixIs(sum, 2, 3, {11, 22, 33, -0.0, nan, 0.75}));
    EXPECT_TRUE(MatrixIs(diff, 2, 3, {-9, -18, -27, -0.0, nan, 0.25}));
}

TEST_F(Values, RowScalingByAColumn)
{
    ZK_GEE_MATRIX *times = nullptr, *div = nullptr, *by_zero = nullptr;
    ASSERT_TRUE(Completed(in_r([&] {
        // Element i of the column scales the whole of row i: 2 * {1, 2, 3}, then -1 * {4, 5, 6}.
        // The column is the first argument here but the second in the division.
        times = ZK_GEE_px1_times_pxq(mat(2, 1, {2, -1}), mat(2, 3, {1, 2, 3, 4, 5, 6}));
        div = ZK_GEE_pxq_divby_px1(mat(2, 2, {2, 4, 3, 9}), mat(2, 1, {2, 3}));
        // A zero divisor is not special-cased: 1, -1 and 0 over 0 give inf, -inf and NaN, while
        // the row divided by 1 is unchanged.
        by_zero = ZK_GEE_pxq_divby_px1(mat(2, 3, {1, -1, 0, 1, 2, 3}), mat(2, 1, {0, 1}));
    })));
    EXPECT_TRUE(MatrixIs(times, 2, 3, {2, 4, 6, -4, -5, -6}));
    EXPECT_TRUE(MatrixIs(div, 2, 2, {1, 2, 1, 3}));
    EXPECT_TRUE(MatrixIs(by_zero, 2, 3, {inf, -inf, nan, 1, 2, 3}));
}

TEST_F(Values, DiagonalConversions)
{
    ZK_GEE_MATRIX *vec = nullptr, *from_wide = nullptr, *from_col = nullptr;
    ASSERT_TRUE(Completed(in_r([&] {
        vec = ZK_GEE_diag_as_vec(mat(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}));
        // Only column 0 is used, here 1 and 2. The 5 and 6 of the second column must not appear in
        // the result.
        from_wide = ZK_GEE_diag_from_col(mat(2, 2, {1, 5, 2, 6}));
        from_col = ZK_GEE_diag_from_col(mat(3, 1, {-1, 0.5, 4}));
    })));
    EXPECT_TRUE(MatrixIs(vec, 3, 1, {1, 5, 9}));
    EXPECT_TRUE(MatrixIs(from_wide, 2, 2, {1, 0, 0, 2}));
    EXPECT_TRUE(MatrixIs(from_col, 3, 3, {-1, 0, 0, 0, 0.5, 0, 0, 0, 4}));
}

TEST_F(Values, IdentityAndOnes)
{
    ZK_GEE_MATRIX *id1 = nullptr, *id3 = nullptr, *ones = nullptr;
    ASSERT_TRUE(Completed(in_r([&] {
        id1 = ZK_GEE_identity(1);
        id3 = ZK_GEE_identity(3);
        ones = ZK_GEE_ones(4);
    })));
    EXPECT_TRUE(MatrixIs(id1, 1, 1, {1}));
    EXPECT_TRUE(MatrixIs(id3, 3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_TRUE(MatrixIs(ones, 4, 1, {1, 1, 1, 1}));
    EXPECT_EQ(id3->keep, 0u);
    EXPECT_EQ(ones->keep, 0u);
}

// Element maps over a column of inputs.
struct MapCase {
    const char *name;
    ZK_GEE_MATRIX *(*map)(ZK_GEE_MATRIX *);
    // Both lists need the same length, since the row count comes from in and is also used to check
    // out. An initializer_list does not own its elements, so a case must not outlive the table it
    // was written in.
    std::initializer_list<double> in, out;
};

TEST_F(Values, ElementMaps)
{
    // At 0 the map is 1 - exp(-exp(0)) = 1 - exp(-1), about 0.632. At 1000 the inner exp overflows
    // to inf and the result is exactly 1.
    const double cloglog_at_0 = 1.0 - std::exp(-1.0);
    const MapCase cases[] = {
        {"recip", ZK_GEE_recip_each, {0.0, -0.0, 4, -0.5, inf}, {inf, -inf, 0.25, -2, 0.0}},
        {"sqrt", ZK_GEE_sqrt_each, {4, -1, -0.0, 0.0, inf, 2.25}, {2, nan, -0.0, 0.0, inf, 1.5}},
        {"exp", ZK_GEE_exp_each, {0.0, 1000, -inf, -1000}, {1, inf, 0.0, 0.0}},
        {"cloglog_inv", ZK_GEE_cloglog_inv_each, {0.0, 1000, -inf}, {cloglog_at_0, 1, 0.0}},
        {"pnorm", ZK_GEE_pnorm_each, {0.0, -inf, inf, -1, nan}, {0.5, 0.0, 1, 0.15865525393145705, nan}},
        {"dnorm", ZK_GEE_dnorm_each, {0.0, inf, -inf, 1}, {0.3989422804014327, 0.0, 0.0, 0.24197072451914337}},
        {"abs", ZK_GEE_abs_each, {-0.0, 0.0, -3, 2, -inf}, {0.0, 0.0, 3, 2, inf}},
        {"negate", ZK_GEE_negate, {0.0, -0.0, 3, -inf}, {-0.0, 0.0, -3, inf}},
    };
    for (const MapCase &c : cases) {
        ZK_GEE_MATRIX *r = nullptr;
        const int n = (int) c.in.size();
        // Completed() also fails on an R warning: the maps report nothing.
        ASSERT_TRUE(Completed(in_r([&] { r = c.map(mat(n, 1, c.in)); }))) << c.name;
        // A wrong value is recorded and the loop moves on to the next map, whereas a run that does
        // not complete ends the test.
        EXPECT_TRUE(MatrixIs(r, n, 1, c.out)) << c.name;
    }
}

TEST_F(Values, MapsKeepTheShape)
{
    ZK_GEE_MATRIX *r = nullptr;
    ASSERT_TRUE(Completed(in_r([&] { r = ZK_GEE_negate(mat(2, 3, {1, 2, 3, 4, 5, 6})); })));
    EXPECT_TRUE(MatrixIs(r, 2, 3, {-1, -2, -3, -4, -5, -6}));
}

// abs and negate work on the sign bit alone, so a NaN keeps its payload.
TEST_F(Values, SignBitMapsOnNaN)
{
    // The two NaNs differ only in the sign bit, so negate must turn each into the other and abs
    // must turn the negative one into the positive one. The checks compare bits because == is
    // false for any NaN.
    const double payload_nan = nan_with_payload(UINT64_C(0x8000000004321));
    const double negative_nan = nan_with_payload(UINT64_C(0x8000000004321), true);
    ZK_GEE_MATRIX *neg = nullptr, *neg_back = nullptr, *abs = nullptr;
    ASSERT_TRUE(Completed(in_r([&] {
        neg = ZK_GEE_negate(mat(1, 1, {payload_nan}));
        neg_back = ZK_GEE_negate(mat(1, 1, {negative_nan}));
        abs = ZK_GEE_abs_each(mat(1, 1, {negative_nan}));
    })));
    EXPECT_TRUE(SameBits(neg, 1, 1, &negative_nan));
    EXPECT_TRUE(SameBits(neg_back, 1, 1, &payload_nan));
    EXPECT_TRUE(SameBits(abs, 1, 1, &payload_nan));
}

TEST_F(Values, ScaleByMultipliesEveryElement)
{
    ZK_GEE_MATRIX *r = nullptr, *zero = nullptr;
    ASSERT_TRUE(Completed(in_r([&] {
        r = ZK_GEE_scale_by(mat(2, 2, {1, -2, 0.5, inf}), 3.0);
        // A zero factor cannot be shortcut to a zero fill, because 0 * inf must still give NaN.
        zero = ZK_GEE_scale_by(mat(1, 3, {0.0, 2, inf}), 0.0);
    })));
    EXPECT_TRUE(MatrixIs(r, 2, 2, {3, -6, 1.5, inf}));
    EXPECT_TRUE(MatrixIs(zero, 1, 3, {0.0, 0.0, nan}));
}

struct ReductionCase {
    const char *name;
    int rows, cols;
    std::initializer_list<double> values;
    double expected;
};

void run_reductions(double (*reduce)(ZK_GEE_MATRIX *), const ReductionCase *cases, int n)
{
    for (int i = 0; i < n; i++) {
        const ReductionCase &c = cases[i];
        double got = 0;
        ASSERT_TRUE(Completed(in_r([&] { got = reduce(mat(c.rows, c.cols, c.values)); }))) << c.name;
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(got)) << c.name << ": " << got;
        else
            EXPECT_TRUE(got == c.expected && std::signbit(got) == std::signbit(c.expected))
                << c.name << ": " << got << ", expected " << c.expected;
    }
}

// m starts at element 0 and is replaced only by "x > m".
TEST_F(Values, MaxElement)
{
    // Comparisons with NaN are false, so a leading NaN is never replaced and a later one never
    // gets in. Likewise 0.0 > -0.0 is false, which keeps whichever zero came first. Starting from
    // 0 instead of element 0 would break the all-negative case.
    const ReductionCase cases[] = {
        {"NaN first wins", 3, 1, {nan, 1, 2}, nan},
        {"NaN later ignored", 3, 1, {1, nan, 2}, 2},
        {"NaN last ignored", 1, 3, {2, 1, nan}, 2},
        {"single", 1, 1, {-3}, -3},
        {"all negative", 2, 2, {-5, -2, -9, -4}, -2},
        {"minus zero first is kept", 1, 2, {-0.0, 0.0}, -0.0},
        {"zero first is kept", 1, 2, {0.0, -0.0}, 0.0},
        {"infinities", 3, 1, {-inf, 1e308, inf}, inf},
    };
    run_reductions(ZK_GEE_max_element, cases, sizeof cases / sizeof cases[0]);
}

// s = (((0 + x0) + x1) + ...) in row-major order.
TEST_F(Values, SumElements)
{
    // The sequential case runs 1, 1e100, 1e100, 0, although the exact sum is 2. The 2 x 2 case
    // gives 1 by rows, but by columns the large values cancel first and leave 2.
    const ReductionCase cases[] = {
        {"small", 2, 2, {1, 2, 3, 4}, 10},
        {"sequential, not reversed or compensated", 1, 4, {1, 1e100, 1, -1e100}, 0},
        {"row-major, not column-major", 2, 2, {1e100, 1, -1e100, 1}, 1},
        {"starts at +0.0", 1, 1, {-0.0}, 0.0},
        {"NaN propagates", 1, 3, {1, nan, 2}, nan},
    };
    run_reductions(ZK_GEE_sum_elements, cases, sizeof cases / sizeof cases[0]);
}

TEST_F(Values, SumOfNoElementsIsZero)
{
    // Starting at -1 keeps an unassigned result from passing as zero.
    double s = -1;
    ASSERT_TRUE(Completed(in_r([&] {
        ZK_GEE_MATRIX *m = mat(1, 1, {5});
        // The record is read again after the discard, so it has to stay readable and count as
        // empty: the sum must be +0.0, not the 5 it held.
        ZK_GEE_discard(m);
        s = ZK_GEE_sum_elements(m);
    })));
    EXPECT_TRUE(s == 0.0 && !std::signbit(s));
}

} // namespace
