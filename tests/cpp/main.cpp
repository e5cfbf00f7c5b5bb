// Runs the kernel and LINPACK unit tests inside an embedded R session.
#define R_NO_REMAP
#include <Rembedded.h>
#include <Rinterface.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (std::getenv("R_HOME") == nullptr) {
        std::fprintf(stderr, "R_HOME is not set: run through 'make test', or set R_HOME=$(R RHOME)\n");
        return 2;
    }
    // Leave SIGSEGV and friends to the test framework and the sanitizers.
    R_SignalHandlers = 0;
    char arg0[] = "gee-cpp-tests", vanilla[] = "--vanilla", silent[] = "--silent",
         no_save[] = "--no-save";
    char *r_argv[] = {arg0, vanilla, silent, no_save};
    Rf_initEmbeddedR(4, r_argv);
    const int status = RUN_ALL_TESTS();
    Rf_endEmbeddedR(0);
    return status;
}
