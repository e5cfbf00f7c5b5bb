// The lifetime rule across every operation: a consumed scratch operand is
// released once the result is complete; kept operands, and operands an
// operation does not consume, stay live and unchanged; results are new
// scratch records.
#include "r_session.h"

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace {

// One row of the table: the operand shapes, the expected result shape, the call, and which
// operands the operation takes over. The call is a plain function pointer, so a lambda can stand
// in for it only while it captures nothing.
struct LifeCase {
    const char *name;
    int ar, ac;         // first operand
    int br, bc;         // second operand (0 x 0: none)
    int rr, rc;         // result shape (0 x 0: no matrix result)
    ZK_GEE_MATRIX *(*op)(ZK_GEE_MATRIX *a, ZK_GEE_MATRIX *b);
    // Consumption matters only together with a zero keep flag; a kept operand must survive even
    // where these are true.
    bool consumes_a, consumes_b;
};

// Operands hold 1, 2, 3, ... so that every map and division is defined.
ZK_GEE_MATRIX *counting(int rows, int cols, int keep)
{
    ZK_GEE_MATRIX *m = ZK_GEE_create_matrix(rows, cols, keep);
    // Starting at 1 rather than 0 keeps zeros out of the divisors. LiveAndUnchanged relies on the
    // same k + 1 pattern instead of a saved copy, so both must change together.
    for (int k = 0; k < rows * cols; k++)
        m->data[k] = k + 1;
    return m;
}

// Two-operand operations with the common signature appear directly; the rest are wrapped, ignore
// the unused operand and return null when they yield no matrix. The shapes have to suit each
// operation: matmult takes 2 x 3 by 3 x 2 and gives 2 x 2, and plug at (1, 1) puts a 2 x 2 block
// exactly against the far edges of a 3 x 3 socket.
const LifeCase life_cases[] = {
    {"duplicate", 2, 3, 0, 0, 2, 3, [](ZK_GEE_MATRIX *a, ZK_GEE_MATRIX *) { return ZK_GEE_duplicate(a); }, false, false},
    {"row_slice", 3, 2, 0, 0, 2, 2, [](ZK_GEE_MATRIX *a, ZK_GEE_MATRIX *) { return ZK_GEE_row_slice(a, 1, 2); }, false, false},
    {"transpose", 2, 3, 0, 0, 3, 2, [](ZK_GEE_MATRIX *a, ZK_GEE_MATRIX *) { return ZK_GEE_transpose(a); }, true, false},
    {"corner", 3, 3, 0, 0, 2, 1, [](ZK_GEE_MATRIX *a, ZK_GEE_MATRIX *) { return ZK_GEE_corner(a, 2, 1); }, true, false},
    {"plug", 2, 2, 3, 3, 0, 0,
     [](ZK_GEE_MATRIX *a, ZK_GEE_MATRIX *b) { ZK_GEE_plug(a, b, 1, 1); return (ZK_GEE_MATRIX *) nullptr; }, true, false},
    {"matadd", 2, 2, 2, 2, 2, 2, ZK_GEE_matadd, true, true},
    {"matsub", 2, 2, 2, 2, 2, 2, ZK_GEE_matsub, true, true},
    {"matmult", 2, 3, 3, 2, 2, 2, ZK_GEE_matmult, true, true},
    {"px1_times_pxq", 2, 1, 2, 3, 2, 3, ZK_GEE_px1_times_pxq, true, true},
    {"pxq_divby_px1", 2, 3, 2, 1, 2, 3, ZK_GEE_pxq_divby_px1, true, true},
    {"diag_as_vec", 3, 3, 0, 0, 3, 1, [](ZK_GEE_MATRIX *a, ZK_GEE_MATRIX *) { return ZK_GEE_diag_as_vec(a); }, false, false},
    {"diag_from_col", 3, 1, 0, 0, 3, 3, [](ZK_GEE_MATRIX *a, ZK_GEE_MATRIX *) { return ZK_GEE_diag_from_col(a); }, true, false},
    {"recip_each", 2, 3, 0, 0, 2, 3, [](ZK_GEE_MATRIX *a, ZK_GEE_MATRIX *) { return ZK_GEE_recip_each(a); }, true, false},
    {"sqrt_each", 2, 3, 0, 0, 2, 3, [](ZK_GEE_MATRIX *a, ZK_GEE_MATRIX *) { return ZK_GEE_sqrt_each(a); }, true, false},
    {"exp_each", 2, 3, 0, 0, 2, 3, [](ZK_GEE_MATRIX *a, ZK_GEE_MATRIX *) { return ZK_GEE_exp_each(a); }, true, false},
    {"pnorm_each", 2, 3, 0, 0, 2, 3, [](ZK_GEE_MATRIX *a, ZK_GEE_MATRIX *) { return ZK_GEE_pnorm_each(a); }, true, false},
    {"dnorm_each", 2, 3, 0, 0, 2, 3, [](ZK_GEE_MATRIX *a, ZK_GEE_MATRIX *) { return ZK_GEE_dnorm_each(a); }, true, false},
    {"cloglog_inv_each", 2, 3, 0, 0, 2, 3, [](ZK_GEE_MATRIX *a, ZK_GEE_MATRIX *) { return ZK_GEE_cloglog_inv_each(a); }, true, false},
    {"abs_each", 2, 3, 0, 0, 2, 3, [](ZK_GEE_MATRIX *a, ZK_GEE_MATRIX *) { return ZK_GEE_abs_each(a); }, true, false},
    {"negate", 2, 3, 0, 0, 2, 3, [](ZK_GEE_MATRIX *a, ZK_GEE_MATRIX *) { return ZK_GEE_negate(a); }, true, false},
    {"scale_by", 2, 3, 0, 0, 2, 3, [](ZK_GEE_MATRIX *a, ZK_GEE_MATRIX *) { return ZK_GEE_scale_by(a, 2.0); }, true, false},
    {"max_element", 2, 3, 0, 0, 0, 0,
     [](ZK_GEE_MATRIX *a, ZK_GEE_MATRIX *) { ZK_GEE_max_element(a); return (ZK_GEE_MATRIX *) nullptr; }, true, false},
    {"sum_elements", 2, 3, 0, 0, 0, 0,
     [](ZK_GEE_MATRIX *a, ZK_GEE_MATRIX *) { ZK_GEE_sum_elements(a); return (ZK_GEE_MATRIX *) nullptr; }, true, false},
    {"invert", 2, 2, 0, 0, 2, 2, [](ZK_GEE_MATRIX *a, ZK_GEE_MATRIX *) { return ZK_GEE_invert(a); }, true, false},
};

// Keep flags the operands are created with; keep_b has no effect when there is no second operand.
struct Flags {
    unsigned keep_a, keep_b;
};

class Lifetime : public RTest,
                 public ::testing::WithParamInterface<std::tuple<LifeCase, Flags>> {};

::testing::AssertionResult LiveAndUnchanged(const ZK_GEE_MATRIX *m, int rows, int cols,
                                            const double *data, unsigned keep)
{
    // The data pointer is compared with the one saved at creation before any element is read, so a
    // record that lost or replaced its block fails here and the loop below is not reached.
    if (m->nrows != rows || m->ncols != cols || m->data != data)
        return ::testing::AssertionFailure() << "record changed: " << m->nrows << " x " << m->ncols;
    if (m->keep != keep)
        return ::testing::AssertionFailure() << "keep changed to " << m->keep;
    // Exact comparison is right here, as small whole numbers are held exactly in a double.
    for (int k = 0; k < rows * cols; k++)
        if (data[k] != k + 1)
            return ::testing::AssertionFailure() << "element " << k << " changed to " << data[k];
    return ::testing::AssertionSuccess();
}

TEST_P(Lifetime, ReleasesConsumedScratchOperandsOnly)
{
    const LifeCase &c = std::get<0>(GetParam());
    const Flags f = std::get<1>(GetParam());
    const bool two = c.br > 0;
    // Declared outside the lambda because the records are inspected after the call has returned.
    ZK_GEE_MATRIX *a = nullptr, *b = nullptr, *result = nullptr;
    double *a_data = nullptr, *b_data = nullptr;
    ASSERT_TRUE(Completed(in_r([&] {
        a = counting(c.ar, c.ac, f.keep_a);
        // Saved before the operation runs, since a release may leave the record without its
        // pointer.
        a_data = a->data;
        if (two) {
            b = counting(c.br, c.bc, f.keep_b);
            b_data = b->data;
        }
        result = c.op(a, b);
    })));

    // Release needs both conditions. For transpose, the scratch run must release the operand and
    // the kept run must not; duplicate consumes nothing, so its operand stays live even as
    // scratch.
    if (c.consumes_a && f.keep_a == 0)
        EXPECT_TRUE(IsReleased(a, 0)) << "first operand";
    else
        EXPECT_TRUE(LiveAndUnchanged(a, c.ar, c.ac, a_data, f.keep_a)) << "first operand";

    // The socket of plug is written, so only its record is checked.
    if (two && std::strcmp(c.name, "plug") == 0) {
        // This branch has to come before the general ones: plug does not consume its socket, so
        // the last branch would compare elements and fail. The socket starts as 1 to 9, and
        // plugging at (1, 1) turns element 4 from 5 into 1.
        EXPECT_EQ(b->nrows, c.br);
        EXPECT_EQ(b->data, b_data);
        EXPECT_EQ(b->keep, f.keep_b);
    } else if (two && c.consumes_b && f.keep_b == 0) {
        EXPECT_TRUE(IsReleased(b, 0)) << "second operand";
    } else if (two) {
        EXPECT_TRUE(LiveAndUnchanged(b, c.br, c.bc, b_data, f.keep_b)) << "second operand";
    }

    if (c.rr > 0) {
        // A fatal check, because the lines after it dereference the result.
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->nrows, c.rr);
        EXPECT_EQ(result->ncols, c.rc);
        EXPECT_EQ(result->keep, 0u) << "results are scratch";
        EXPECT_NE(result->data, nullptr);
        // Operands are still held while the result is built, so an equal address would mean shared
        // storage, even if the operand has been released since. With no second operand, b_data is
        // null and the next check adds nothing.
        EXPECT_NE(result->data, a_data);
        EXPECT_NE(result->data, b_data);
    }
}

// Every keep combination of the operands an operation takes.
std::vector<std::tuple<LifeCase, Flags>> all_combinations()
{
    // One-operand operations are run with keep_b at 0 only, otherwise each would appear twice
    // under the same generated name. The 18 one-operand rows give 2 runs each and the 6
    // two-operand rows give 4, so 60 in all.
    std::vector<std::tuple<LifeCase, Flags>> params;
    for (const LifeCase &c : life_cases)
        for (unsigned keep_a : {0u, 1u})
            for (unsigned keep_b : {0u, 1u})
                if (c.br > 0 || keep_b == 0)
                    params.emplace_back(c, Flags{keep_a, keep_b});
    return params;
}

INSTANTIATE_TEST_SUITE_P(
    AllOperations, Lifetime, ::testing::ValuesIn(all_combinations()),
    [](const ::testing::TestParamInfo<std::tuple<LifeCase, Flags>> &info) {
        const LifeCase &c = std::get<0>(info.param);
        const Flags f = std::get<1>(info.param);
        // GoogleTest needs names that are unique and made of letters, digits and underscores, for
        // example transpose_kept or matadd_scratch_kept.
        return std::string(c.name) + (f.keep_a ? "_kept" : "_scratch") +
               (c.br > 0 ? (f.keep_b ? "_kept" : "_scratch") : "");
    });

// The same record as both operands: the result is computed from it in full
// before it is released.
struct SameCase {
    const char *name;
    int rows, cols;
    ZK_GEE_MATRIX *(*op)(ZK_GEE_MATRIX *a, ZK_GEE_MATRIX *b);
    // These lists only refer to arrays that live as long as the table in the test, so a row must
    // not be copied out to outlive it.
    std::initializer_list<double> operand, expected;
};

class SameOperand : public RTest {};

TEST_F(SameOperand, BothOperandsAreOneRecord)
{
    // Each operation here gives a result of the operand's own shape, which lets one pair of
    // dimensions serve both checks. For matmult the first row is 1*1 + 2*3 = 7 and 1*2 + 2*4 = 10;
    // px1_times_pxq squares each element, so -2 becomes 4.
    const SameCase cases[] = {
        {"matmult", 2, 2, ZK_GEE_matmult, {1, 2, 3, 4}, {7, 10, 15, 22}},
        {"matadd", 2, 2, ZK_GEE_matadd, {1, 2, 3, 4}, {2, 4, 6, 8}},
        {"matsub", 2, 2, ZK_GEE_matsub, {1, 2, 3, 4}, {0, 0, 0, 0}},
        {"px1_times_pxq", 3, 1, ZK_GEE_px1_times_pxq, {1, -2, 3}, {1, 4, 9}},
        {"pxq_divby_px1", 3, 1, ZK_GEE_pxq_divby_px1, {1, -2, 3}, {1, 1, 1}},
    };
    for (const SameCase &c : cases) {
        // With 0 the record is consumed through both arguments at once; with 1 it must come
        // through being read twice unchanged.
        for (unsigned keep : {0u, 1u}) {
            ZK_GEE_MATRIX *t = nullptr, *r = nullptr;
            ASSERT_TRUE(Completed(in_r([&] {
                t = mat(c.rows, c.cols, c.operand, keep);
                r = c.op(t, t);
            }))) << c.name;
            EXPECT_TRUE(MatrixIs(r, c.rows, c.cols, c.expected)) << c.name << " keep " << keep;
            if (keep == 0)
                EXPECT_TRUE(IsReleased(t, 0)) << c.name;
            else
                EXPECT_TRUE(MatrixIs(t, c.rows, c.cols, c.operand)) << c.name;
        }
    }
}

// A record set back to scratch is released by the next operation.
TEST_F(SameOperand, KeepResetToZeroMakesTheNextOperationRelease)
{
    // The flag is read at each operation, not fixed at creation: the first negate sees 1 and
    // leaves the record alone, the second sees 0 and releases it after computing the same values.
    ZK_GEE_MATRIX *m = nullptr, *first = nullptr, *second = nullptr;
    ASSERT_TRUE(Completed(in_r([&] {
        m = mat(1, 2, {3, 4}, 1);
        first = ZK_GEE_negate(m);
        m->keep = 0;
        second = ZK_GEE_negate(m);
    })));
    EXPECT_TRUE(MatrixIs(first, 1, 2, {-3, -4}));
    EXPECT_TRUE(MatrixIs(second, 1, 2, {-3, -4}));
    EXPECT_TRUE(IsReleased(m, 0));
}

} // namespace
