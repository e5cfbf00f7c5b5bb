/*
 * Runs test callables inside R, turns the way they end into plain results, and checks those
 * results and the matrices they leave behind. A call passes from run_in_r through R_ToplevelExec
 * and R_tryCatch to the callable, with one Invocation handed down as an untyped pointer; the
 * condition handler writes the outcome and message back through it. The assertion helpers then
 * read plain memory outside R. The fixture brackets each test, so a record built in a test may be
 * inspected until TearDown, not later.
 */
#include "r_session.h"
#include "test_alloc.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Lives in the frame of run_in_r, below every frame an R error jumps out of, so the handler can
// still write through result after the callable has been cut short.
struct Invocation {
    void (*fn)(void *);
    void *data;
    RResult *result;
};

SEXP run_body(void *p)
{
    Invocation *inv = static_cast<Invocation *>(p);
    inv->fn(inv->data);
    return R_NilValue;
}

// Exiting handler: the condition's message is exactly the text R formatted
// from the format string and arguments given to Rf_error / Rf_warning.
SEXP on_condition(SEXP cond, void *p)
{
    Invocation *inv = static_cast<Invocation *>(p);
    inv->result->outcome = Rf_inherits(cond, "warning") ? ROutcome::warning : ROutcome::error;
    const char *text = "(condition without a message)";
    // Only a list whose first element is a non-empty character vector yields a text; any other
    // condition object keeps the placeholder.
    if (TYPEOF(cond) == VECSXP && XLENGTH(cond) > 0) {
        SEXP msg = VECTOR_ELT(cond, 0);
        if (TYPEOF(msg) == STRSXP && XLENGTH(msg) > 0)
            text = CHAR(STRING_ELT(msg, 0));
    }
    // Copies the text out of R's memory into the caller's buffer, cutting it at 4095 characters
    // plus the terminator.
    std::snprintf(inv->result->message, sizeof inv->result->message, "%s", text);
    return R_NilValue;
}

void run_top(void *p)
{
    // Rf_mkChar allocates and may trigger a collection, so the class vector stays protected until
    // R_tryCatch has returned.
    SEXP classes = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(classes, 0, Rf_mkChar("error"));
    SET_STRING_ELT(classes, 1, Rf_mkChar("warning"));
    R_tryCatch(run_body, p, classes, on_condition, p, nullptr, nullptr);
    UNPROTECT(1);
}

std::string show(double x)
{
    // The bits tell apart values that print alike, such as two NaNs with different payloads; 1.0
    // shows as 1 [0x3ff0000000000000].
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g [0x%016llx]", x, (unsigned long long) bits);
    return buf;
}

std::string escape(const char *s)
{
    std::string out;
    for (; *s; s++) {
        if (*s == '\n')
            out += "\\n";
        else
            out += *s;
    }
    return out;
}

} // namespace

RResult run_in_r(void (*fn)(void *), void *data)
{
    RResult result;
    // Nothing reports success explicitly: this initial value survives unless the handler or the
    // branch below overwrites it.
    result.outcome = ROutcome::completed;
    result.message[0] = '\0';
    Invocation inv = {fn, data, &result};
    // R_ToplevelExec contains anything that escapes the handlers.
    if (!R_ToplevelExec(run_top, &inv)) {
        result.outcome = ROutcome::error;
        std::snprintf(result.message, sizeof result.message,
                      "(error outside the handlers) %s", R_curErrorBuf());
    }
    return result;
}

::testing::AssertionResult Completed(const RResult &r)
{
    if (r.outcome == ROutcome::completed)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the call raised " << (r.outcome == ROutcome::error ? "an error" : "a warning")
           << ": \"" << escape(r.message) << "\"";
}

::testing::AssertionResult FailedWith(const RResult &r, const char *message)
{
    if (r.outcome == ROutcome::completed)
        return ::testing::AssertionFailure()
               << "the call completed; expected the error \"" << escape(message) << "\"";
    // A warning fails the check even when its text equals the expected message.
    if (r.outcome == ROutcome::warning)
        return ::testing::AssertionFailure()
               << "the call raised the warning \"" << escape(r.message)
               << "\"; expected the error \"" << escape(message) << "\"";
    if (std::strcmp(r.message, message) != 0)
        return ::testing::AssertionFailure()
               << "error message \"" << escape(r.message) << "\"\n      expected \""
               << escape(message) << "\"";
    return ::testing::AssertionSuccess();
}

void RTest::SetUp()
{
    // Marks the height of R's transient stack before the test allocates; TearDown drops everything
    // above this mark, which invalidates the records made since.
    vmax_ = vmaxget();
    test_alloc::reset();
}

void RTest::TearDown()
{
    test_alloc::reset();
    vmaxset(vmax_);
}

ZK_GEE_MATRIX *mat(int rows, int cols, std::initializer_list<double> values, int keep)
{
    ZK_GEE_MATRIX *m = ZK_GEE_create_matrix(rows, cols, keep);
    int k = 0;
    // The list must not exceed rows * cols values, as nothing here checks it; a shorter list
    // leaves the remaining elements at the zeros they were created with.
    for (double v : values)
        m->data[k++] = v;
    return m;
}

bool same_bits(double a, double b)
{
    // Unlike ==, this separates 0.0 from -0.0 and lets a NaN equal itself.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

double nan_with_payload(uint64_t payload, bool negative)
{
    // All exponent bits set plus a non-zero fraction makes a NaN, so the low 52 bits of payload
    // must not all be zero, which would give an infinity. Payload 0x8000000000001 gives
    // 0x7ff8000000000001.
    uint64_t bits = UINT64_C(0x7ff0000000000000) | (payload & UINT64_C(0x000fffffffffffff));
    if (negative)
        bits |= UINT64_C(1) << 63;
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

static ::testing::AssertionResult shape_is(const ZK_GEE_MATRIX *m, int rows, int cols)
{
    if (m == nullptr)
        return ::testing::AssertionFailure() << "no record";
    if (m->nrows != rows || m->ncols != cols)
        return ::testing::AssertionFailure() << "shape " << m->nrows << " x " << m->ncols
                                             << ", expected " << rows << " x " << cols;
    if (m->data == nullptr)
        return ::testing::AssertionFailure() << "data is null";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult MatrixIs(const ZK_GEE_MATRIX *m, int rows, int cols,
                                    std::initializer_list<double> values)
{
    ::testing::AssertionResult shape = shape_is(m, rows, cols);
    if (!shape)
        return shape;
    // The loop below is driven by the table, so a longer table would read past the matrix
    // elements.
    if ((long) values.size() != (long) rows * cols)
        return ::testing::AssertionFailure() << "test table has " << values.size() << " values";
    int k = 0;
    for (double want : values) {
        double got = m->data[k];
        // The sign test is needed because 0.0 == -0.0 holds; an expected NaN accepts one of any
        // sign or payload.
        bool ok = std::isnan(want) ? std::isnan(got)
                                   : (got == want && std::signbit(got) == std::signbit(want));
        // Row-major position back to indices: k = 5 with 3 columns is element (1, 2).
        if (!ok)
            return ::testing::AssertionFailure()
                   << "element (" << k / cols << ", " << k % cols << ") is " << show(got)
                   << ", expected " << show(want);
        k++;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult SameBits(const ZK_GEE_MATRIX *m, int rows, int cols, const double *values)
{
    ::testing::AssertionResult shape = shape_is(m, rows, cols);
    if (!shape)
        return shape;
    for (int k = 0; k < rows * cols; k++)
        if (!same_bits(m->data[k], values[k]))
            return ::testing::AssertionFailure()
                   << "element (" << k / cols << ", " << k % cols << ") is " << show(m->data[k])
                   << ", expected " << show(values[k]);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult IsReleased(const ZK_GEE_MATRIX *m, unsigned keep)
{
    if (m->nrows != 0 || m->ncols != 0 || m->data != nullptr)
        return ::testing::AssertionFailure() << "record is live: " << m->nrows << " x " << m->ncols
                                             << (m->data ? ", data set" : ", data null");
    // Releasing must leave the flag alone, so it is checked apart from the cleared fields.
    if (m->keep != keep)
        return ::testing::AssertionFailure() << "keep changed to " << m->keep << " from " << keep;
    return ::testing::AssertionSuccess();
}
