// Creation, release and the structural operations of the matrix kernel:
// copy, row slice, transpose, top-left corner and plugging a block.
// Copies move elements without arithmetic, so they are bit-exact (signed
// zeros and NaN payloads included).
#include "zk_matrix.h"
#include "zk_alloc.h"
#include "matrix_internal.h"

#include <R_ext/Error.h>

// Creation without the final clearing of the elements, for results whose
// every element is written next; same requests, checks and messages.
ZK_GEE_MATRIX *zk_create_for_overwrite(int nrows, int ncols, int keep)
{
    const int record_bytes = (int) sizeof(ZK_GEE_MATRIX);
    ZK_GEE_MATRIX *mat = (ZK_GEE_MATRIX *) zk_transient_alloc_for_overwrite(record_bytes);
    if (mat == nullptr)
        Rf_error("ZK_GEE_create_matrix: malloc failed %lu", (unsigned long) record_bytes);
    mat->keep = (uint32_t) keep;
    mat->nrows = nrows;
    mat->ncols = ncols;

    // The element block is nrows * ncols * 8 bytes in a 32-bit request, so a
    // matrix holds at most ZK_GEE_MAX_ELEMENTS elements. Larger or negative
    // requests are refused here rather than allocated short; a request for no
    // elements gets nothing from the allocator and is refused the same way.
    const int64_t count = (int64_t) nrows * (int64_t) ncols;
    double *data = nullptr;
    if (nrows >= 0 && ncols >= 0 && count <= ZK_GEE_MAX_ELEMENTS)
        data = (double *) zk_transient_alloc_for_overwrite((int) (count * 8));
    if (data == nullptr)
        Rf_error("ZK_GEE_create_matrix: malloc failed, nrows=%d ncols=%d", nrows, ncols);
    mat->data = data;
    return mat;
}

extern "C" {

ZK_GEE_MATRIX *ZK_GEE_create_matrix(int nrows, int ncols, int keep)
{
    ZK_GEE_MATRIX *mat = zk_create_for_overwrite(nrows, ncols, keep);
    const int64_t count = (int64_t) nrows * ncols;
    for (int64_t k = 0; k < count; k++)
        mat->data[k] = 0.0;
    return mat;
}

void ZK_GEE_discard(ZK_GEE_MATRIX *mat)
{
    mat->nrows = 0;
    mat->ncols = 0;
    mat->data = nullptr;
}

void ZK_GEE_discard_scratch(ZK_GEE_MATRIX *mat)
{
    if (mat->keep == 0)
        ZK_GEE_discard(mat);
}

ZK_GEE_MATRIX *ZK_GEE_duplicate(const ZK_GEE_MATRIX *mat)
{
    ZK_GEE_MATRIX *copy = zk_create_for_overwrite(mat->nrows, mat->ncols, 0);
    const int64_t count = (int64_t) mat->nrows * mat->ncols;
    for (int64_t k = 0; k < count; k++)
        copy->data[k] = mat->data[k];
    return copy;
}

ZK_GEE_MATRIX *ZK_GEE_row_slice(const ZK_GEE_MATRIX *mat, int first, int last)
{
    // An empty slice (last == first - 1) goes on to creation, which refuses it.
    if (first < 0 || last >= mat->nrows || last < first - 1)
        Rf_error("ZK_GEE_row_slice: rows %d to %d outside a matrix of %d rows",
                 first, last, mat->nrows);
    ZK_GEE_MATRIX *slice = zk_create_for_overwrite(last - first + 1, mat->ncols, 0);
    const int ncols = mat->ncols;
    for (int i = 0; i < slice->nrows; i++)
        for (int j = 0; j < ncols; j++)
            slice->data[(int64_t) i * ncols + j] = mat->data[(int64_t) (first + i) * ncols + j];
    return slice;
}

ZK_GEE_MATRIX *ZK_GEE_transpose(ZK_GEE_MATRIX *mat)
{
    const int nrows = mat->nrows, ncols = mat->ncols;
    ZK_GEE_MATRIX *result = zk_create_for_overwrite(ncols, nrows, 0);
    const int64_t count = (int64_t) nrows * ncols;
    for (int64_t k = 0; k < count; k++)
        result->data[(k % ncols) * nrows + k / ncols] = mat->data[k];
    ZK_GEE_discard_scratch(mat);
    return result;
}

ZK_GEE_MATRIX *ZK_GEE_corner(ZK_GEE_MATRIX *mat, int r, int c)
{
    if (r > mat->nrows || c > mat->ncols || r < 0 || c < 0)
        Rf_error("ZK_GEE_corner: request not a submatrix.\nfatal error");
    ZK_GEE_MATRIX *result = zk_create_for_overwrite(r, c, 0);
    for (int i = 0; i < r; i++)
        for (int j = 0; j < c; j++)
            result->data[(int64_t) i * c + j] = mat->data[(int64_t) i * mat->ncols + j];
    ZK_GEE_discard_scratch(mat);
    return result;
}

void ZK_GEE_plug(ZK_GEE_MATRIX *source, ZK_GEE_MATRIX *socket, int row, int col)
{
    // Bounds in 64 bits: a position near INT_MAX must not wrap past the check.
    if ((int64_t) col + source->ncols > socket->ncols ||
        (int64_t) row + source->nrows > socket->nrows || row < 0 || col < 0)
        Rf_error("M+-: ZK_GEE_plug: socket too small");
    for (int i = 0; i < source->nrows; i++)
        for (int j = 0; j < source->ncols; j++)
            socket->data[(int64_t) (row + i) * socket->ncols + col + j] =
                source->data[(int64_t) i * source->ncols + j];
    ZK_GEE_discard_scratch(source);
}

} /* extern "C" */
