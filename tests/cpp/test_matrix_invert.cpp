// ZK_GEE_invert: exact small inverses, singular operands giving infinities
// without a message, agreement bit for bit with LINPACK applied to the
// record's own element block, and termination on non-finite factors.
#include "r_session.h"
#include "linpack/linpack.h"

#include <cmath>
#include <limits>

namespace {

const double inf = std::numeric_limits<double>::infinity();

class Invert : public RTest {};

struct InverseCase {
    const char *name;
    int n;
    std::initializer_list<double> a, inverse;
};

TEST_F(Invert, ExactInverses)
{
    const InverseCase cases[] = {
        {"1 x 1", 1, {4}, {0.25}},
        {"2 x 2", 2, {1, 2, 3, 4}, {-2, 1, 1.5, -0.5}},
        {"singular 2 x 2", 2, {1, 2, 2, 4}, {-inf, inf, inf, -inf}},
        {"zero 1 x 1", 1, {0.0}, {inf}},
        {"diagonal", 3, {2, 0, 0, 0, 4, 0, 0, 0, 8}, {0.5, 0, 0, 0, 0.25, 0, 0, 0, 0.125}},
        {"permutation", 3, {0, 1, 0, 0, 0, 1, 1, 0, 0}, {0, 0, 1, 1, 0, 0, 0, 1, 0}},
    };
    for (const InverseCase &c : cases) {
        ZK_GEE_MATRIX *inv = nullptr;
        ASSERT_TRUE(Completed(in_r([&] { inv = ZK_GEE_invert(mat(c.n, c.n, c.a)); }))) << c.name;
        ASSERT_EQ(inv->nrows, c.n) << c.name;
        ASSERT_EQ(inv->ncols, c.n) << c.name;
        int k = 0;
        for (double want : c.inverse) {
            EXPECT_EQ(inv->data[k], want) << c.name << ", element " << k; // zeros of either sign
            k++;
        }
        EXPECT_EQ(inv->keep, 0u);
    }
}

// The singular case reports status 2 from the factorization, which the
// inverse ignores; its determinant along the way is (-2, 0) for [[1,2],[3,4]].
TEST_F(Invert, StatusAndDeterminantOfTheExamples)
{
    double singular[4] = {1, 2, 2, 4}, regular[4] = {1, 2, 3, 4};
    int ipvt[2], info = -1;
    const int n = 2;
    dgefa_(singular, &n, &n, ipvt, &info);
    EXPECT_EQ(info, 2);
    dgefa_(regular, &n, &n, ipvt, &info);
    EXPECT_EQ(info, 0);
    double det[2], work[2];
    const int job = 10;
    dgedi_(regular, &n, &n, ipvt, det, work, &job);
    EXPECT_EQ(det[0], -2.0);
    EXPECT_EQ(det[1], 0.0);
}

// The row-major block is handed to LINPACK as it is (LINPACK sees the
// transpose), with no explicit transposition: the result agrees bit for bit
// with dgefa_/dgedi_ run on the same block, pivots chosen along rows.
TEST_F(Invert, AgreesBitForBitWithLinpackOnTheRowMajorBlock)
{
    const int n = 4;
    const double a[16] = {0.3, 1.7, -2.2, 0.9, 4.1, -0.6, 1.3, 2.8,
                          -1.9, 3.3, 0.4, -0.7, 2.5, 0.2, -3.1, 1.1};
    double expected[16];
    for (int k = 0; k < 16; k++)
        expected[k] = a[k];
    int ipvt[4], info;
    double det[2], work[4];
    const int job = 11;
    dgefa_(expected, &n, &n, ipvt, &info);
    dgedi_(expected, &n, &n, ipvt, det, work, &job);

    ZK_GEE_MATRIX *inv = nullptr, *product = nullptr;
    ASSERT_TRUE(Completed(in_r([&] {
        ZK_GEE_MATRIX *m = ZK_GEE_create_matrix(n, n, 1);
        for (int k = 0; k < 16; k++)
            m->data[k] = a[k];
        inv = ZK_GEE_invert(m);
        inv->keep = 1;
        product = ZK_GEE_matmult(m, inv);
    })));
    EXPECT_TRUE(SameBits(inv, n, n, expected));
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
            EXPECT_NEAR(product->data[i * n + j], i == j ? 1.0 : 0.0, 1e-13) << i << ", " << j;
}

// Non-finite factors: the determinant formed on the way cannot be normalised,
// and the inverse must still come back.
TEST_F(Invert, ReturnsOnNonFiniteFactors)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    ZK_GEE_MATRIX *with_inf = nullptr, *with_nan = nullptr, *overflowing = nullptr;
    ASSERT_TRUE(Completed(in_r([&] {
        with_inf = ZK_GEE_invert(mat(2, 2, {inf, 0, 0, 1}));
        with_nan = ZK_GEE_invert(mat(2, 2, {1, 0, 0, nan}));
        overflowing = ZK_GEE_invert(mat(2, 2, {9, 0, 0, 1e308}));
    })));
    EXPECT_EQ(with_inf->data[0], 0.0);
    EXPECT_EQ(with_inf->data[3], 1.0);
    EXPECT_EQ(with_nan->data[0], 1.0);
    EXPECT_TRUE(std::isnan(with_nan->data[3]));
    EXPECT_EQ(overflowing->data[0], 1.0 / 9);
    EXPECT_EQ(overflowing->data[3], 1.0 / 1e308);
}

} // namespace
