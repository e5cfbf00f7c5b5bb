// The matrix record: creation, release, size limit, and the structural
// operations (copy, row slice, transpose, corner, plug).
#include "r_session.h"
#include "test_alloc.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

namespace {

const double inf = std::numeric_limits<double>::infinity();

class Record : public RTest {};

TEST_F(Record, FieldsInDeclaredOrder)
{
    // Only the order of the later fields is checked, because padding and pointer width depend on
    // the platform. The sizeof operands are never evaluated, so the null pointer is not read.
    EXPECT_EQ(offsetof(ZK_GEE_MATRIX, nrows), 0u);
    EXPECT_LT(offsetof(ZK_GEE_MATRIX, nrows), offsetof(ZK_GEE_MATRIX, ncols));
    EXPECT_LT(offsetof(ZK_GEE_MATRIX, ncols), offsetof(ZK_GEE_MATRIX, data));
    EXPECT_LT(offsetof(ZK_GEE_MATRIX, data), offsetof(ZK_GEE_MATRIX, keep));
    EXPECT_EQ(sizeof(((ZK_GEE_MATRIX *) nullptr)->nrows), 4u);
    EXPECT_EQ(sizeof(((ZK_GEE_MATRIX *) nullptr)->keep), 4u);
}

TEST_F(Record, CreateGivesZerosAndTheKeepFlag)
{
    ZK_GEE_MATRIX *scratch = nullptr, *kept = nullptr, *other = nullptr;
    ASSERT_TRUE(Completed(in_r([&] {
        scratch = ZK_GEE_create_matrix(2, 3, 0);
        kept = ZK_GEE_create_matrix(2, 3, 1);
        // The flag is stored as given, not reduced to 0 or 1.
        other = ZK_GEE_create_matrix(1, 1, 7);
    })));
    EXPECT_TRUE(MatrixIs(scratch, 2, 3, {0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(scratch->keep, 0u);
    EXPECT_TRUE(MatrixIs(kept, 2, 3, {0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(kept->keep, 1u);
    EXPECT_EQ(other->keep, 7u);
    EXPECT_NE(scratch->data, kept->data);
}

TEST_F(Record, CreateRequestsTheRecordThenEightBytesPerElement)
{
    ASSERT_TRUE(Completed(in_r([&] { ZK_GEE_create_matrix(3, 5, 0); })));
    // One request for the record, then one for the elements, so the last size seen is the element
    // block: 3 * 5 * 8 = 120 bytes. The count is absolute and depends on counting from zero in
    // this test.
    EXPECT_EQ(test_alloc::requests(), 2);
    EXPECT_EQ(test_alloc::last_bytes(), 3 * 5 * 8);
}

// Any non-zero keep flag counts as kept.
TEST_F(Record, AnyNonZeroKeepProtectsTheOperand)
{
    ZK_GEE_MATRIX *m = nullptr, *t = nullptr;
    ASSERT_TRUE(Completed(in_r([&] {
        // A keep of 2 catches an operation that compares the flag with 1 instead of testing it for
        // zero.
        m = mat(1, 2, {1, 2}, 2);
        t = ZK_GEE_transpose(m);
    })));
    EXPECT_TRUE(MatrixIs(m, 1, 2, {1, 2}));
    EXPECT_EQ(m->keep, 2u);
    EXPECT_TRUE(MatrixIs(t, 2, 1, {1, 2}));
}

// Unlike discard_scratch, this call ignores the flag. The second argument of IsReleased is the
// keep value the record had when it was released, hence 1 for the kept one.
TEST_F(Record, DiscardReleasesWhateverTheKeepFlag)
{
    ZK_GEE_MATRIX *kept = nullptr, *scratch = nullptr;
    ASSERT_TRUE(Completed(in_r([&] {
        kept = mat(2, 2, {1, 2, 3, 4}, 1);
        scratch = mat(2, 2, {1, 2, 3, 4}, 0);
        ZK_GEE_discard(kept);
        ZK_GEE_discard(scratch);
    })));
    EXPECT_TRUE(IsReleased(kept, 1));
    EXPECT_TRUE(IsReleased(scratch, 0));
}

TEST_F(Record, DiscardScratchReleasesOnlyScratch)
{
    ZK_GEE_MATRIX *kept = nullptr, *scratch = nullptr;
    ASSERT_TRUE(Completed(in_r([&] {
        kept = mat(1, 2, {5, 6}, 1);
        scratch = mat(1, 2, {5, 6}, 0);
        // The same call on both records; only the flag decides, so the kept one must still hold
        // its elements afterwards.
        ZK_GEE_discard_scratch(kept);
        ZK_GEE_discard_scratch(scratch);
    })));
    EXPECT_TRUE(MatrixIs(kept, 1, 2, {5, 6}));
    EXPECT_EQ(kept->keep, 1u);
    EXPECT_TRUE(IsReleased(scratch, 0));
}

// Storage failures, forced at the nth request to the allocator.
TEST_F(Record, RecordStorageFailureNamesTheBytesRequested)
{
    RResult r = in_r([&] {
        // The first request is the record itself, so the message carries a byte count and no
        // shape.
        test_alloc::fail_request(1);
        ZK_GEE_create_matrix(2, 3, 0);
    });
    // Built from sizeof rather than written as a number, so it follows the record's padding on
    // each platform.
    const std::string expected =
        "ZK_GEE_create_matrix: malloc failed " + std::to_string(sizeof(ZK_GEE_MATRIX));
    EXPECT_TRUE(FailedWith(r, expected.c_str()));
    EXPECT_EQ(test_alloc::last_bytes(), (long long) sizeof(ZK_GEE_MATRIX));
}

TEST_F(Record, ElementStorageFailureNamesTheShape)
{
    RResult r = in_r([&] {
        // The first request, for the record, succeeds and the second, for the elements, fails;
        // this message names the shape instead of the bytes.
        test_alloc::fail_request(2);
        ZK_GEE_create_matrix(2, 3, 1);
    });
    EXPECT_TRUE(FailedWith(r, "ZK_GEE_create_matrix: malloc failed, nrows=2 ncols=3"));
}

// The largest matrix is requested in full (2,147,483,640 bytes); it is made to
// fail here only to avoid a 2 GB allocation in a unit test.
TEST_F(Record, LargestMatrixIsRequestedInFull)
{
    // The size is 268435455 * 8 = 2147483640, just under the 32-bit signed maximum of 2147483647;
    // one more element would pass it. Checking the byte count as well as the message shows that
    // the request was made and not cut down.
    RResult r = in_r([&] {
        test_alloc::fail_request(2);
        ZK_GEE_create_matrix(ZK_GEE_MAX_ELEMENTS, 1, 0);
    });
    EXPECT_TRUE(FailedWith(r, "ZK_GEE_create_matrix: malloc failed, nrows=268435455 ncols=1"));
    EXPECT_EQ(test_alloc::requests(), 2);
    EXPECT_EQ(test_alloc::last_bytes(), 2147483640LL);
}

// A shape that creation must refuse; the text is shown only when a check fails.
struct RefusedShape {
    int nrows, ncols;
    const char *why;
};

class RefusedCreation : public RTest, public ::testing::WithParamInterface<RefusedShape> {};

// Beyond the size limit, 32-bit overflow, negative or empty: refused with the
// element-storage message and no element request that could come back short.
TEST_P(RefusedCreation, RaisesTheElementMessageWithoutAShortRequest)
{
    const RefusedShape c = GetParam();
    RResult r = in_r([&] { ZK_GEE_create_matrix(c.nrows, c.ncols, 0); });
    char expected[128];
    // The message must report the dimensions as the caller passed them, negative ones included.
    // Even two 11-character numbers bring it to about 72 characters, well within the buffer.
    std::snprintf(expected, sizeof expected, "ZK_GEE_create_matrix: malloc failed, nrows=%d ncols=%d",
                  c.nrows, c.ncols);
    EXPECT_TRUE(FailedWith(r, expected)) << c.why;
    // The only other request allowed is one for no bytes, which R answers
    // with nothing.
    if (test_alloc::requests() > 1) {
        // A short request is the danger: for 46341 x 46341 the byte count is 17179906248, which
        // wraps to 37064 in 32 bits. Such an allocation would succeed and leave a matrix far
        // smaller than its shape claims.
        EXPECT_EQ(test_alloc::requests(), 2) << c.why;
        EXPECT_LE(test_alloc::last_bytes(), 0) << c.why;
    }
}

// Each shape defeats a different shortcut. -2 x -2 has the product 4, so testing the sign of the
// product is not enough, and 16384 x 16384 is 268435456 elements, one over the limit. The smallest
// int is written as a subtraction because 2147483648 does not fit an int literal.
INSTANTIATE_TEST_SUITE_P(
    Shapes, RefusedCreation,
    ::testing::Values(RefusedShape{268435456, 1, "one element beyond the limit"},
                      RefusedShape{1, 268435456, "one element beyond the limit, as a row"},
                      RefusedShape{16384, 16384, "2^28 elements"},
                      RefusedShape{46341, 46341, "byte count overflows 32 bits"},
                      RefusedShape{65536, 65536, "element count wraps to 0 in 32 bits"},
                      RefusedShape{2147483647, 2147483647, "largest dimensions"},
                      RefusedShape{-1, 3, "negative rows"},
                      RefusedShape{3, -1, "negative columns"},
                      RefusedShape{-2, -2, "both negative, positive product"},
                      RefusedShape{-2147483647 - 1, -1, "product overflows to positive"},
                      RefusedShape{0, 3, "no rows"},
                      RefusedShape{3, 0, "no columns"},
                      RefusedShape{0, 0, "no elements"}));

// Copies move bits: signed zeros, infinities, subnormals and NaN payloads
// (quiet, signalling, negative) come through unchanged.
const double tricky[6] = {-0.0,
                          nan_with_payload(UINT64_C(0x8000000001234)),
                          nan_with_payload(UINT64_C(0x0000000000001)),
                          nan_with_payload(UINT64_C(0x80000000abcde), true),
                          4.9406564584124654e-324,
                          -inf};

// Builds a new record on each call, so an operation that consumes its operand cannot affect the
// next one.
ZK_GEE_MATRIX *tricky_2x3(int keep)
{
    ZK_GEE_MATRIX *m = ZK_GEE_create_matrix(2, 3, keep);
    for (int k = 0; k < 6; k++)
        m->data[k] = tricky[k];
    return m;
}

TEST_F(Record, CopiesAreBitExact)
{
    // Every copy here covers the whole 2 x 3 matrix, so one reference array serves them all. Bits
    // are compared because a NaN is unequal to itself and -0.0 equals 0.0, which would make a
    // comparison by value fail on good copies and miss a lost sign.
    ZK_GEE_MATRIX *dup = nullptr, *slice = nullptr, *corner = nullptr, *socket = nullptr,
                  *trans = nullptr;
    ASSERT_TRUE(Completed(in_r([&] {
        dup = ZK_GEE_duplicate(tricky_2x3(0));
        slice = ZK_GEE_row_slice(tricky_2x3(0), 0, 1);
        corner = ZK_GEE_corner(tricky_2x3(0), 2, 3);
        socket = ZK_GEE_create_matrix(2, 3, 0);
        // The block has the socket's own shape, so plugging at (0, 0) overwrites each of its
        // zeros.
        ZK_GEE_plug(tricky_2x3(0), socket, 0, 0);
        // Two transpositions restore the original order; the inner result is scratch and is
        // consumed by the outer call.
        trans = ZK_GEE_transpose(ZK_GEE_transpose(tricky_2x3(0)));
    })));
    EXPECT_TRUE(SameBits(dup, 2, 3, tricky)) << "duplicate";
    EXPECT_TRUE(SameBits(slice, 2, 3, tricky)) << "row_slice";
    EXPECT_TRUE(SameBits(corner, 2, 3, tricky)) << "corner";
    EXPECT_TRUE(SameBits(socket, 2, 3, tricky)) << "plug";
    EXPECT_TRUE(SameBits(trans, 2, 3, tricky)) << "transpose twice";
}

TEST_F(Record, DuplicateIsANewScratchRecord)
{
    ZK_GEE_MATRIX *m = nullptr, *d = nullptr;
    ASSERT_TRUE(Completed(in_r([&] {
        // The operand is kept while the copy must have keep 0, so the flag is not copied along
        // with the elements.
        m = mat(2, 2, {1, 2, 3, 4}, 1);
        d = ZK_GEE_duplicate(m);
        d->data[0] = 99; // the copy owns its elements
    })));
    EXPECT_TRUE(MatrixIs(m, 2, 2, {1, 2, 3, 4}));
    EXPECT_TRUE(MatrixIs(d, 2, 2, {99, 2, 3, 4}));
    EXPECT_EQ(d->keep, 0u);
}

// In row-major order the element at i * 3 + j moves to j * 2 + i: the 4 at row 1, column 0 goes
// from index 3 to index 1. A single row becomes a column with its data in the same order, so only
// the shape changes.
TEST_F(Record, TransposeMovesEveryElement)
{
    ZK_GEE_MATRIX *t = nullptr, *col = nullptr;
    ASSERT_TRUE(Completed(in_r([&] {
        t = ZK_GEE_transpose(mat(2, 3, {1, 2, 3, 4, 5, 6}));
        col = ZK_GEE_transpose(mat(1, 4, {1, 2, 3, 4}));
    })));
    EXPECT_TRUE(MatrixIs(t, 3, 2, {1, 4, 2, 5, 3, 6}));
    EXPECT_TRUE(MatrixIs(col, 4, 1, {1, 2, 3, 4}));
}

// Both row bounds are zero-based and inclusive, so rows is last - first + 1: bounds 1 and 2 give
// two rows, elements 3 to 8 of the block.
struct SliceCase {
    int first, last, rows;
    std::initializer_list<double> values;
};

TEST_F(Record, RowSliceCopiesTheRowsAsked)
{
    const SliceCase cases[] = {
        {2, 2, 1, {7, 8, 9}},
        {0, 0, 1, {1, 2, 3}},
        {3, 3, 1, {10, 11, 12}},
        {1, 2, 2, {4, 5, 6, 7, 8, 9}},
        {0, 3, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
    };
    for (const SliceCase &c : cases) {
        ZK_GEE_MATRIX *m = nullptr, *s = nullptr;
        ASSERT_TRUE(Completed(in_r([&] {
            m = mat(4, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
            s = ZK_GEE_row_slice(m, c.first, c.last);
        })));
        EXPECT_TRUE(MatrixIs(s, c.rows, 3, c.values)) << "rows " << c.first << ".." << c.last;
        // row_slice does not consume its operand, so even a scratch matrix can be read after the
        // call.
        EXPECT_TRUE(MatrixIs(m, 4, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}))
            << "the scratch operand stays usable";
    }
}

// The arguments are counts of rows and columns, not last indices as in row_slice. The 2 x 2 block
// of a 3 x 3 matrix is 1, 2, 4, 5: the copy has to skip the third column, where a straight run of
// four elements would give 1, 2, 3, 4.
TEST_F(Record, CornerCopiesTheTopLeftBlock)
{
    ZK_GEE_MATRIX *full = nullptr, *block = nullptr, *row = nullptr;
    ASSERT_TRUE(Completed(in_r([&] {
        full = ZK_GEE_corner(mat(2, 3, {1, 2, 3, 4, 5, 6}), 2, 3);
        block = ZK_GEE_corner(mat(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}), 2, 2);
        row = ZK_GEE_corner(mat(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}), 1, 3);
    })));
    EXPECT_TRUE(MatrixIs(full, 2, 3, {1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(MatrixIs(block, 2, 2, {1, 2, 4, 5}));
    EXPECT_TRUE(MatrixIs(row, 1, 3, {1, 2, 3}));
}

// Zero-based position in the socket that receives the block's top left element, and the socket
// expected afterwards.
struct PlugCase {
    int row, col;
    std::initializer_list<double> socket;
};

TEST_F(Record, PlugWritesTheBlockAndNothingElse)
{
    // These are all four places where a 2 x 2 block fits in a 3 x 3 socket. At (1, 1) it lands on
    // elements 4, 5, 7 and 8, leaving element 6, the 7, untouched between its two rows.
    const PlugCase cases[] = {
        {1, 1, {1, 2, 3, 4, -1, -2, 7, -3, -4}},
        {0, 0, {-1, -2, 3, -3, -4, 6, 7, 8, 9}},
        {0, 1, {1, -1, -2, 4, -3, -4, 7, 8, 9}},
        {1, 0, {1, 2, 3, -1, -2, 6, -3, -4, 9}},
    };
    for (const PlugCase &c : cases) {
        ZK_GEE_MATRIX *socket = nullptr;
        ASSERT_TRUE(Completed(in_r([&] {
            // Made anew for each case, since plug writes into the socket in place. Positive socket
            // values against a negative block make any stray or missing write visible.
            socket = mat(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
            ZK_GEE_plug(mat(2, 2, {-1, -2, -3, -4}), socket, c.row, c.col);
        })));
        EXPECT_TRUE(MatrixIs(socket, 3, 3, c.socket)) << "at (" << c.row << ", " << c.col << ")";
    }
}

} // namespace
