// Building blocks of the engine that stand on the kernel alone: the block
// Toeplitz builder, the lag products, and the partition into clusters.
#include "r_session.h"

#include "gee/clusters.h"
#include "gee/lag_structures.h"

#include <cmath>

namespace {

// Each test builds its operands and calls the functions under test inside in_r, stores the
// resulting pointers in variables declared outside the lambda, and checks them after in_r has
// returned. Completed is asserted before results are read, because a call that raised would leave
// those pointers null. Refusals are compared with the whole message text. Several tests also check
// whether an operand was released or kept, since that is part of what a caller relies on.
class EngineBlocks : public RTest {};

TEST_F(EngineBlocks, ToeplitzOfRowAndColumnIsSymmetric)
{
    ZK_GEE_MATRIX *from_row = nullptr, *from_col = nullptr, *row = nullptr;
    RResult r = in_r([&] {
        row = mat(1, 3, {1, 0.5, 0.25});
        from_row = ZK_GEE_toeplitz(row);
        from_col = ZK_GEE_toeplitz(mat(3, 1, {1, 0.5, 0.25}));
    });
    ASSERT_TRUE(Completed(r));
    // Entry (i, j) is element |i - j| of the input, so (0, 2) and (2, 0) are both 0.25; the row
    // and the column form share this expectation.
    const std::initializer_list<double> expected = {1, 0.5, 0.25, 0.5, 1, 0.5, 0.25, 0.5, 1};
    EXPECT_TRUE(MatrixIs(from_row, 3, 3, expected));
    EXPECT_TRUE(MatrixIs(from_col, 3, 3, expected));
    EXPECT_TRUE(IsReleased(row, 0)); // a scratch operand is released
}

TEST_F(EngineBlocks, ToeplitzOfBlockRowAndBlockColumn)
{
    // [A0 A1] with A0 = [[1,2],[3,4]], A1 = [[5,6],[7,8]]
    ZK_GEE_MATRIX *block_row = nullptr, *block_col = nullptr, *square = nullptr, *kept = nullptr;
    RResult r = in_r([&] {
        block_row = ZK_GEE_toeplitz(mat(2, 4, {1, 2, 5, 6, 3, 4, 7, 8}));
        // The same blocks stacked: rows 0-1 hold A0 and rows 2-3 hold A1, so the transposed A1
        // lands above the diagonal instead of below it.
        block_col = ZK_GEE_toeplitz(mat(4, 2, {1, 2, 3, 4, 5, 6, 7, 8}));
        kept = mat(2, 2, {1, 2, 3, 4}, 1);
        // A square input is a single block, so the result has the same values as the operand.
        square = ZK_GEE_toeplitz(kept);
    });
    ASSERT_TRUE(Completed(r));
    // (A0, A1) over (A1', A0)
    EXPECT_TRUE(MatrixIs(block_row, 4, 4, {1, 2, 5, 6, 3, 4, 7, 8, 5, 7, 1, 2, 6, 8, 3, 4}));
    // (A0, A1') over (A1, A0)
    EXPECT_TRUE(MatrixIs(block_col, 4, 4, {1, 2, 5, 7, 3, 4, 6, 8, 5, 6, 1, 2, 7, 8, 3, 4}));
    EXPECT_TRUE(MatrixIs(square, 2, 2, {1, 2, 3, 4}));
    EXPECT_TRUE(MatrixIs(kept, 2, 2, {1, 2, 3, 4})); // a kept operand stays
}

TEST_F(EngineBlocks, ToeplitzRefusesShapesThatAreNotWholeBlocks)
{
    // In both shapes the longer side, 3, is not a multiple of the shorter side, 2, which would be
    // the block order.
    const int shapes[][2] = {{2, 3}, {3, 2}};
    for (const auto &shape : shapes) {
        RResult r = in_r([&] { ZK_GEE_toeplitz(ZK_GEE_create_matrix(shape[0], shape[1], 0)); });
        EXPECT_TRUE(FailedWith(r, "M+-:ZK_GEE_toeplitz: argument invalid"));
    }
}

TEST_F(EngineBlocks, CovlagAveragesLaggedProducts)
{
    // column (1, 2, 3): C0 = 14/3, C1 = (2*1 + 3*2)/3, C2 = 3/3, C3 = 0
    ZK_GEE_MATRIX *a = nullptr, *lags = nullptr;
    RResult r = in_r([&] {
        a = mat(3, 1, {1, 2, 3});
        lags = ZK_GEE_covlag(a, 3);
    });
    ASSERT_TRUE(Completed(r));
    // Written as sum times the rounded 1/3, which can differ in the last bit from sum / 3. Lag 3
    // equals the row count, so no pair is left and the entry is 0.
    EXPECT_TRUE(MatrixIs(lags, 1, 4, {14.0 * (1.0 / 3), 8.0 * (1.0 / 3), 3.0 * (1.0 / 3), 0}));
    EXPECT_TRUE(MatrixIs(a, 3, 1, {1, 2, 3})); // not released
}

TEST_F(EngineBlocks, CovlagAcceptsThirtyRowsAndRefusesThirtyOne)
{
    RResult ok = in_r([&] { ZK_GEE_covlag(ZK_GEE_ones(30), 1); });
    EXPECT_TRUE(Completed(ok));
    RResult too_many = in_r([&] { ZK_GEE_covlag(ZK_GEE_ones(31), 1); });
    EXPECT_TRUE(FailedWith(too_many, "ZK_GEE_covlag: arg has > MAX_COVLAG rows"));
}

TEST_F(EngineBlocks, SplitKeepsRowsOfEachRunInOrder)
{
    ZK_GEE_MATRIX *blocks[3] = {nullptr, nullptr, nullptr};
    int runs = 0;
    RResult r = in_r([&] {
        // The value 1 comes back in the last row and must open a third run: runs are counted, not
        // distinct values.
        ZK_GEE_MATRIX *id = mat(6, 1, {1, 1, 2, 2, 2, 1});
        ZK_GEE_MATRIX *source = mat(6, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
        // The run count tells how many block pointers ZK_GEE_split writes; here it has to match
        // the three slots of the array.
        runs = ZK_GEE_nchanges(id);
        ZK_GEE_split(source, id, blocks);
    });
    ASSERT_TRUE(Completed(r));
    EXPECT_EQ(runs, 3);
    EXPECT_TRUE(MatrixIs(blocks[0], 2, 2, {1, 2, 3, 4}));
    EXPECT_TRUE(MatrixIs(blocks[1], 3, 2, {5, 6, 7, 8, 9, 10}));
    EXPECT_TRUE(MatrixIs(blocks[2], 1, 2, {11, 12}));
    for (ZK_GEE_MATRIX *b : blocks)
        EXPECT_NE(b->keep, 0u);
}

TEST_F(EngineBlocks, PartitionRefusesDiscriminatorsOfSeveralColumns)
{
    RResult count = in_r([&] { ZK_GEE_nchanges(ZK_GEE_create_matrix(3, 2, 0)); });
    EXPECT_TRUE(FailedWith(count, "ZK_GEE_nchanges:  must be column ZK_GEE_vector; ncols = 2"));
    RResult split = in_r([&] {
        ZK_GEE_MATRIX *blocks[3];
        ZK_GEE_split(ZK_GEE_ones(3), ZK_GEE_create_matrix(3, 3, 0), blocks);
    });
    EXPECT_TRUE(FailedWith(split, "ZK_GEE_split: discriminator must be column vec.\nZK_GEE_split: ncols = 3"));
}

} // namespace
