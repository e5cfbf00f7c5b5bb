// Test harness: an embedded R session in which the kernel runs against R's
// own transient allocator (S_alloc), error routine (Rf_error) and
// distribution functions.
//
// Rf_error long-jumps out of the frames between it and the handler, skipping
// C++ destructors. Code handed to in_r() must therefore keep no object with a
// non-trivial destructor alive across a kernel call: results go into plain
// pointers and structs owned by the caller, and assertions come afterwards.
#ifndef GEE_TESTS_R_SESSION_H
#define GEE_TESTS_R_SESSION_H

#define R_NO_REMAP
#include <Rinternals.h>
#include <R_ext/Memory.h>

#include <gtest/gtest.h>

#include <initializer_list>

#include "matrix/zk_matrix.h"

// How a call run inside R ended.
enum class ROutcome { completed, error, warning };

struct RResult {
    ROutcome outcome;
    char message[4096]; // the condition message, as formatted by R
};

// Runs fn(data) inside R with exiting handlers for errors and warnings, so
// that an Rf_error or Rf_warning ends the call and is reported here.
RResult run_in_r(void (*fn)(void *), void *data);

template <class F> void call_closure(void *f) { (*static_cast<F *>(f))(); }

// Runs a callable (typically a lambda capturing plain locals by reference).
template <class F> RResult in_r(F &&f)
{
    using Fn = typename std::remove_reference<F>::type;
    return run_in_r(&call_closure<Fn>, static_cast<void *>(&f));
}

::testing::AssertionResult Completed(const RResult &r);
::testing::AssertionResult FailedWith(const RResult &r, const char *message);

// Every test runs in a fixture that restores R's transient allocation stack
// and the test allocator afterwards, so that tests do not share memory.
class RTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

private:
    void *vmax_ = nullptr;
};

// --- building and inspecting records (builders must run inside in_r) ------

// New rows x cols record filled row-major from values (zeros when empty).
ZK_GEE_MATRIX *mat(int rows, int cols, std::initializer_list<double> values, int keep = 0);

// Same shape, and every element equal (NaN matches NaN, and a zero must have
// the expected sign).
::testing::AssertionResult MatrixIs(const ZK_GEE_MATRIX *m, int rows, int cols,
                                    std::initializer_list<double> values);
// Same shape and the very same bits, element by element.
::testing::AssertionResult SameBits(const ZK_GEE_MATRIX *m, int rows, int cols,
                                    const double *values);
// Released: 0 x 0, null data, keep flag as given.
::testing::AssertionResult IsReleased(const ZK_GEE_MATRIX *m, unsigned keep);

bool same_bits(double a, double b);
double nan_with_payload(uint64_t payload, bool negative = false);

#endif
