// Every fatal message of the kernel, exactly as R receives it, with its
// arguments; and the rule that a failing operation has created nothing and
// released nothing when it raises.
#include "r_session.h"
#include "test_alloc.h"

#include <climits>

namespace {

// The operands a case builds, so that the test can check them afterwards.
struct Operands {
    // Number of slots in use below; arg() advances it, and the final check visits just these
    // slots.
    int count;
    // Room for three operands in one case. arg() does not check this limit, so a case that needs
    // more must enlarge all four arrays.
    ZK_GEE_MATRIX *m[3];
    // The shape at creation, kept apart from the record because the operation under test might
    // alter the record's own nrows and ncols.
    int rows[3], cols[3];
    // Set when the case itself releases the operand before the operation, so that the final check
    // expects a released record instead of intact data.
    bool released[3];
    // Allocation request counter at the moment start() was called; requests made while building
    // the operands come before it and do not count against the operation.
    int requests_at_start;
};

// Global because the cases are lambdas without captures, stored as plain function pointers: they
// have no other way to hand their operands to the test. It also outlives the raised error, which
// abandons the rest of the case.
Operands ops;

// A scratch operand filled with 1, 2, 3, ... in storage order.
ZK_GEE_MATRIX *arg(int rows, int cols)
{
    ZK_GEE_MATRIX *m = ZK_GEE_create_matrix(rows, cols, 0);
    // Each element gets a different nonzero value, so a single overwritten or moved element can be
    // detected. The final check recomputes the same k + 1.
    for (int k = 0; k < rows * cols; k++)
        m->data[k] = k + 1;
    // The operand is entered in the table only after it has been created and filled, so a failure
    // in creation leaves no half-described slot behind.
    const int i = ops.count++;
    ops.m[i] = m;
    ops.rows[i] = rows;
    ops.cols[i] = cols;
    ops.released[i] = false;
    return m;
}

// A record already released (reads as 0 x 0).
ZK_GEE_MATRIX *released_arg()
{
    // Going through arg() gives the record a slot, so the test can confirm that the failing
    // operation did not touch it again. The 2 x 2 shape noted there is not compared, since the
    // released flag sends the check down another branch.
    ZK_GEE_MATRIX *m = arg(2, 2);
    ZK_GEE_discard(m);
    // arg() has just advanced the count, so the new operand sits at count - 1.
    ops.released[ops.count - 1] = true;
    return m;
}

// Marks the start of the operation under test.
void start() { ops.requests_at_start = test_alloc::requests(); }

struct ErrorCase {
    const char *name;
    // Builds the operands, calls start(), then the operation. This order matters: without the
    // start() call the counter would stay at the 0 set by the test, and the operands' own requests
    // would be blamed on the operation.
    void (*run)();
    // The whole text, including newlines and the numbers formatted into it; a trailing newline is
    // part of it where the kernel sends one.
    const char *message;
    bool creates_nothing; // false for failures of creation itself
};

// Most entries break one condition only. In plug_row_too_far a 2 x 2 source placed at row 2 needs
// 2 + 2 = 4 of 3 rows, while at column 1 it just fits. The INT_MAX offsets need a bounds check
// that does not rely on an int sum, as INT_MAX + 1 is out of range. The "fails_both_checks"
// entries fix which check comes first. Rows 2 to 1 pass as an empty slice and fail only when a
// matrix of 0 rows is created, whereas 3 to 1 is refused by the slice itself.
const ErrorCase error_cases[] = {
    // Part of the record operations.
    {"corner_one_row_too_many", [] { ZK_GEE_MATRIX *a = arg(3, 3); start(); ZK_GEE_corner(a, 4, 3); },
     "ZK_GEE_corner: request not a submatrix.\nfatal error", true},
    {"corner_one_col_too_many", [] { ZK_GEE_MATRIX *a = arg(3, 3); start(); ZK_GEE_corner(a, 3, 4); },
     "ZK_GEE_corner: request not a submatrix.\nfatal error", true},
    {"corner_negative_rows", [] { ZK_GEE_MATRIX *a = arg(3, 3); start(); ZK_GEE_corner(a, -1, 2); },
     "ZK_GEE_corner: request not a submatrix.\nfatal error", true},
    {"corner_negative_cols", [] { ZK_GEE_MATRIX *a = arg(3, 3); start(); ZK_GEE_corner(a, 2, -1); },
     "ZK_GEE_corner: request not a submatrix.\nfatal error", true},
    {"corner_of_released", [] { ZK_GEE_MATRIX *a = released_arg(); start(); ZK_GEE_corner(a, 1, 1); },
     "ZK_GEE_corner: request not a submatrix.\nfatal error", true},
    {"plug_row_too_far", [] { ZK_GEE_MATRIX *s = arg(2, 2), *t = arg(3, 3); start(); ZK_GEE_plug(s, t, 2, 1); },
     "M+-: ZK_GEE_plug: socket too small", true},
    {"plug_col_too_far", [] { ZK_GEE_MATRIX *s = arg(2, 2), *t = arg(3, 3); start(); ZK_GEE_plug(s, t, 1, 2); },
     "M+-: ZK_GEE_plug: socket too small", true},
    {"plug_source_too_tall", [] { ZK_GEE_MATRIX *s = arg(4, 1), *t = arg(3, 3); start(); ZK_GEE_plug(s, t, 0, 0); },
     "M+-: ZK_GEE_plug: socket too small", true},
    {"plug_negative_row", [] { ZK_GEE_MATRIX *s = arg(2, 2), *t = arg(3, 3); start(); ZK_GEE_plug(s, t, -1, 0); },
     "M+-: ZK_GEE_plug: socket too small", true},
    {"plug_negative_col", [] { ZK_GEE_MATRIX *s = arg(2, 2), *t = arg(3, 3); start(); ZK_GEE_plug(s, t, 0, -1); },
     "M+-: ZK_GEE_plug: socket too small", true},
    {"plug_col_overflowing_int", [] { ZK_GEE_MATRIX *s = arg(1, 1), *t = arg(3, 3); start(); ZK_GEE_plug(s, t, 0, INT_MAX); },
     "M+-: ZK_GEE_plug: socket too small", true},
    {"plug_row_overflowing_int", [] { ZK_GEE_MATRIX *s = arg(1, 1), *t = arg(3, 3); start(); ZK_GEE_plug(s, t, INT_MAX, 0); },
     "M+-: ZK_GEE_plug: socket too small", true},
    {"plug_into_released", [] { ZK_GEE_MATRIX *s = arg(1, 1), *t = released_arg(); start(); ZK_GEE_plug(s, t, 0, 0); },
     "M+-: ZK_GEE_plug: socket too small", true},
    {"row_slice_negative_first", [] { ZK_GEE_MATRIX *a = arg(4, 3); start(); ZK_GEE_row_slice(a, -1, 0); },
     "ZK_GEE_row_slice: rows -1 to 0 outside a matrix of 4 rows", true},
    {"row_slice_past_last_row", [] { ZK_GEE_MATRIX *a = arg(4, 3); start(); ZK_GEE_row_slice(a, 2, 4); },
     "ZK_GEE_row_slice: rows 2 to 4 outside a matrix of 4 rows", true},
    {"row_slice_reversed", [] { ZK_GEE_MATRIX *a = arg(4, 3); start(); ZK_GEE_row_slice(a, 3, 1); },
     "ZK_GEE_row_slice: rows 3 to 1 outside a matrix of 4 rows", true},
    {"row_slice_of_released", [] { ZK_GEE_MATRIX *a = released_arg(); start(); ZK_GEE_row_slice(a, 0, 0); },
     "ZK_GEE_row_slice: rows 0 to 0 outside a matrix of 0 rows", true},
    {"row_slice_of_no_rows", [] { ZK_GEE_MATRIX *a = arg(4, 3); start(); ZK_GEE_row_slice(a, 2, 1); },
     "ZK_GEE_create_matrix: malloc failed, nrows=0 ncols=3", false},
    {"identity_negative", [] { start(); ZK_GEE_identity(-1); },
     "ZK_GEE_create_matrix: malloc failed, nrows=-1 ncols=-1", false},
    {"ones_empty", [] { start(); ZK_GEE_ones(0); },
     "ZK_GEE_create_matrix: malloc failed, nrows=0 ncols=1", false},
    {"duplicate_of_released", [] { ZK_GEE_MATRIX *a = released_arg(); start(); ZK_GEE_duplicate(a); },
     "ZK_GEE_create_matrix: malloc failed, nrows=0 ncols=0", false},

    // Arithmetic.
    {"matadd_transposed_shapes", [] { ZK_GEE_MATRIX *a = arg(2, 3), *b = arg(3, 2); start(); ZK_GEE_matadd(a, b); },
     "ZK_GEE_matadd: args (2x3) + (3x2) don't conform.\nfatal error", true},
    {"matadd_cols_differ", [] { ZK_GEE_MATRIX *a = arg(2, 3), *b = arg(2, 2); start(); ZK_GEE_matadd(a, b); },
     "ZK_GEE_matadd: args (2x3) + (2x2) don't conform.\nfatal error", true},
    {"matadd_rows_differ", [] { ZK_GEE_MATRIX *a = arg(2, 3), *b = arg(1, 3); start(); ZK_GEE_matadd(a, b); },
     "ZK_GEE_matadd: args (2x3) + (1x3) don't conform.\nfatal error", true},
    {"matadd_released_first", [] { ZK_GEE_MATRIX *a = released_arg(), *b = arg(2, 2); start(); ZK_GEE_matadd(a, b); },
     "ZK_GEE_matadd: args (0x0) + (2x2) don't conform.\nfatal error", true},
    {"matsub_transposed_shapes", [] { ZK_GEE_MATRIX *a = arg(2, 3), *b = arg(3, 2); start(); ZK_GEE_matsub(a, b); },
     "ZK_GEE_matsub: args (2x3) + (3x2) don't conform.\n", true},
    {"matsub_cols_differ", [] { ZK_GEE_MATRIX *a = arg(4, 1), *b = arg(4, 2); start(); ZK_GEE_matsub(a, b); },
     "ZK_GEE_matsub: args (4x1) + (4x2) don't conform.\n", true},
    {"matsub_released_second", [] { ZK_GEE_MATRIX *a = arg(2, 2), *b = released_arg(); start(); ZK_GEE_matsub(a, b); },
     "ZK_GEE_matsub: args (2x2) + (0x0) don't conform.\n", true},
    {"matmult_inner_differs", [] { ZK_GEE_MATRIX *a = arg(2, 3), *b = arg(2, 3); start(); ZK_GEE_matmult(a, b); },
     "ZK_GEE_matmult: args (2x3) * (2x3) don't conform.\n", true},
    {"matmult_columns_times_columns", [] { ZK_GEE_MATRIX *a = arg(3, 1), *b = arg(3, 1); start(); ZK_GEE_matmult(a, b); },
     "ZK_GEE_matmult: args (3x1) * (3x1) don't conform.\n", true},
    {"times_first_not_a_column", [] { ZK_GEE_MATRIX *v = arg(3, 2), *a = arg(3, 3); start(); ZK_GEE_px1_times_pxq(v, a); },
     "M+-: ZK_GEE_px1_times_pxq: arg1 not a col-vec", true},
    {"times_rows_differ", [] { ZK_GEE_MATRIX *v = arg(2, 1), *a = arg(3, 3); start(); ZK_GEE_px1_times_pxq(v, a); },
     "M+-: ZK_GEE_px1_times_pxq: args not conforming", true},
    {"times_fails_both_checks", [] { ZK_GEE_MATRIX *v = arg(2, 2), *a = arg(3, 3); start(); ZK_GEE_px1_times_pxq(v, a); },
     "M+-: ZK_GEE_px1_times_pxq: arg1 not a col-vec", true},
    {"divby_second_not_a_column", [] { ZK_GEE_MATRIX *a = arg(3, 3), *v = arg(3, 2); start(); ZK_GEE_pxq_divby_px1(a, v); },
     "M+-: ZK_GEE_pxq_divby_px1: arg2 not a col-vec", true},
    {"divby_rows_differ", [] { ZK_GEE_MATRIX *a = arg(3, 3), *v = arg(2, 1); start(); ZK_GEE_pxq_divby_px1(a, v); },
     "M+-: ZK_GEE_pxq_divby_px1: args not conforming", true},
    {"divby_fails_both_checks", [] { ZK_GEE_MATRIX *a = arg(3, 3), *v = arg(2, 2); start(); ZK_GEE_pxq_divby_px1(a, v); },
     "M+-: ZK_GEE_pxq_divby_px1: arg2 not a col-vec", true},
    {"diag_as_vec_not_square", [] { ZK_GEE_MATRIX *a = arg(2, 3); start(); ZK_GEE_diag_as_vec(a); },
     "M+-: ZK_GEE_diag_as_vec: arg is not a square matrix", true},
    {"max_element_of_released", [] { ZK_GEE_MATRIX *a = released_arg(); start(); ZK_GEE_max_element(a); },
     "ZK_GEE_max_element: matrix has no elements", true},

    // Inverse.
    {"invert_not_square", [] { ZK_GEE_MATRIX *a = arg(2, 3); start(); ZK_GEE_invert(a); },
     "ZK_GEE_invert: arg (2x3) is not a square matrix", true},
    {"invert_column", [] { ZK_GEE_MATRIX *a = arg(3, 1); start(); ZK_GEE_invert(a); },
     "ZK_GEE_invert: arg (3x1) is not a square matrix", true},
    // The copy takes two requests; the pivot array is the third.
    {"invert_without_work_space",
     [] { ZK_GEE_MATRIX *a = arg(2, 2); start(); test_alloc::fail_request(3); ZK_GEE_invert(a); },
     "ZK_GEE_invert: no work space for a matrix of order 2", false},
};

// Joins the R session fixture with a table entry as parameter, so each entry runs as a test of its
// own and one failure does not hide the others.
class KernelError : public RTest, public ::testing::WithParamInterface<ErrorCase> {};

// Runs one entry to its error, compares the message, then inspects what the case left behind in
// ops: the request counter first, then each operand's shape, keep flag and contents. An operation
// that released a scratch operand before validating its arguments would be caught here, as would
// one that wrote part of its result first.
TEST_P(KernelError, RaisesItsMessageAndLeavesTheOperands)
{
    const ErrorCase &c = GetParam();
    // ops keeps its contents from one test to the next in the same process; value initialisation
    // brings the count back to 0 and clears the pointers and flags.
    ops = Operands();
    RResult r = in_r([&] { c.run(); });
    EXPECT_TRUE(FailedWith(r, c.message));
    if (c.creates_nothing) {
        // Compares requests made, not storage still held, so an operation that allocated a result
        // and freed it again before raising would fail too.
        EXPECT_EQ(test_alloc::requests(), ops.requests_at_start) << "storage was requested";
    }
    for (int i = 0; i < ops.count; i++) {
        // The operand is read after the error has already ended the call, through the pointer
        // saved when it was built.
        const ZK_GEE_MATRIX *m = ops.m[i];
        if (ops.released[i]) {
            EXPECT_TRUE(IsReleased(m, 0)) << "operand " << i;
            // A released record reads as 0 x 0 and has no elements, so the shape and content
            // checks below do not apply.
            continue;
        }
        // These are assertions because the loop below takes its bounds from nrows and ncols; with
        // a wrong shape it would index the data incorrectly.
        ASSERT_EQ(m->nrows, ops.rows[i]) << "operand " << i;
        ASSERT_EQ(m->ncols, ops.cols[i]) << "operand " << i;
        // Stops before the loop dereferences the pointer; a null here means the failing operation
        // consumed its operand.
        ASSERT_NE(m->data, nullptr) << "operand " << i << " was released";
        // arg() creates operands as scratch, so a changed flag would mean that the operation
        // marked one as kept before it raised.
        EXPECT_EQ(m->keep, 0u);
        for (int k = 0; k < m->nrows * m->ncols; k++)
            ASSERT_EQ(m->data[k], k + 1) << "operand " << i << " changed at " << k;
    }
}

// One test per table entry, so a new kernel message is covered by adding a row to the table.
INSTANTIATE_TEST_SUITE_P(Messages, KernelError, ::testing::ValuesIn(error_cases),
                         [](const ::testing::TestParamInfo<ErrorCase> &info) {
                             // The entry's name becomes the last part of the test name. GoogleTest
                             // requires these to be unique and made of letters, digits and
                             // underscores, which is why the table uses names such as
                             // plug_row_too_far.
                             return std::string(info.param.name);
                         });

} // namespace
