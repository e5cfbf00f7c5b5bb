# Build, test and check the gee package.
#
#   make demo        install what is missing, build and install the package
#                    into lib/ (log in build/logs/install.log, shown only on
#                    failure), and print a real fit (tools/demo.R)
#   make test        install what is missing, build and install the package
#                    into lib/, run the R tests at the default level (every
#                    behaviour on small fixtures) and the C++ unit tests;
#                    prints its wall time, ends with the line "N passed,
#                    N failed" and fails on any failure (skipped tests are
#                    reported on their own lines)
#   make test-long   the same at the long level (GEE_TEST_LEVEL=long): the R
#                    tests on the large fixtures (the part-size sweep on 2e5
#                    rows among them), on four socket workers and on MPI
#                    workers; about 8 minutes on two cores. CI runs this level
#   make test-r      the same for the R tests alone: install what is missing,
#                    build and install, run the R tests; for a change to R
#                    code. GEE_TEST_LEVEL chooses the level of make test and
#                    make test-r (unset or "default", or "long")
#   make check       R CMD build (vignettes included), then R CMD check
#                    --no-manual of the tarball; fails on an ERROR or a WARNING.
#                    CHECK_FLAGS adds options to R CMD check (CI gives
#                    --no-tests, having run the same tests in make test)
#   make sanitize    the C++ unit tests built with AddressSanitizer and
#                    UndefinedBehaviorSanitizer, run
#   make sanitize-r  the package built with both sanitizers runs the R tests
#                    and a hostile campaign (tools/sanitize-r.sh)
#   make valgrind    the R tests under valgrind's memcheck (needs valgrind;
#                    tools/valgrind-r.sh)
#   make deps        only install what is missing (Debian, as root)
#   make install     only build and install the package into lib/
#   make cpp-tests   only build the C++ unit test executable
#   make clean       remove lib/, the test builds, tarballs, logs and check
#                    folders
#
# Build logs go to build/logs/; the check runs in build/check/.

R ?= R
RSCRIPT ?= Rscript
LIB := lib
PKG := gee

# Values from R's own configuration, asked once and only when needed (R may
# not be installed yet when this file is read).
lazy = $(eval $(1) := $$(shell $(2)))$($(1))
R_HOME_DIR = $(call lazy,R_HOME_DIR,$(R) RHOME)
R_CXX = $(call lazy,R_CXX,$(R) CMD config CXX17)
R_CXXSTD = $(call lazy,R_CXXSTD,$(R) CMD config CXX17STD)
R_CXXFLAGS = $(call lazy,R_CXXFLAGS,$(R) CMD config CXX17FLAGS)
R_CPPFLAGS = $(call lazy,R_CPPFLAGS,$(R) CMD config --cppflags)
R_LDFLAGS = $(call lazy,R_LDFLAGS,$(R) CMD config --ldflags)
R_BLAS_LIBS = $(call lazy,R_BLAS_LIBS,$(R) CMD config BLAS_LIBS)
R_FLIBS = $(call lazy,R_FLIBS,$(R) CMD config FLIBS)
PKG_VERSION = $(call lazy,PKG_VERSION,sed -n 's/^Version:[[:space:]]*//p' DESCRIPTION)

# C++ unit tests: the kernel and LINPACK sources compiled straight into an
# executable that embeds R. The allocation seam (zk_alloc.cpp) is replaced by
# the tests' own, which forwards to S_alloc and can inject failures.
KERNEL_SRC := $(filter-out src/matrix/zk_alloc.cpp,$(wildcard src/matrix/*.cpp)) \
              $(wildcard src/linpack/*.cpp) $(wildcard src/gee/*.cpp)
TEST_SRC := $(wildcard tests/cpp/*.cpp)
CPP_BUILD := tests/cpp/build
SAN_BUILD := tests/cpp/build-sanitize
CPP_TEST_BIN := $(CPP_BUILD)/gee-cpp-tests
SAN_TEST_BIN := $(SAN_BUILD)/gee-cpp-tests
CHECK_DIR := build/check
CHECK_FLAGS ?=

# No fused multiply-add, as in src/Makevars.
TEST_CPPFLAGS = -Isrc -Itests/cpp $(R_CPPFLAGS)
TEST_CXXFLAGS = $(R_CXXSTD) $(R_CXXFLAGS) -ffp-contract=off -Wall
SAN_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
SAN_CXXFLAGS = $(R_CXXSTD) -g -O1 -ffp-contract=off -Wall $(SAN_FLAGS) -DGEE_TEST_HEAP_ALLOC
TEST_LDLIBS = -lgtest -lpthread $(R_LDFLAGS) $(R_BLAS_LIBS) $(R_FLIBS) -Wl,-rpath,$(R_HOME_DIR)/lib

.PHONY: demo test test-long test-r check sanitize sanitize-r valgrind deps install cpp-tests clean

LOGS := build/logs

# The compiler's output goes to the log, which is shown only when the build
# fails, so that the fit is what the terminal shows.
demo: deps
	@mkdir -p $(LOGS)
	@echo "Building and installing the package into lib/ (log: $(LOGS)/install.log)"
	@$(MAKE) --no-print-directory install >$(LOGS)/install.log 2>&1 || \
	    { cat $(LOGS)/install.log; echo "*** building or installing the package failed"; exit 1; }
	@$(RSCRIPT) tools/demo.R

test:
	@tools/run-tests.sh

test-long:
	@GEE_TEST_LEVEL=long tools/run-tests.sh

test-r:
	@tools/run-tests.sh r

deps:
	@tools/install-deps.sh

install:
	@mkdir -p $(LIB)
	$(R) CMD INSTALL --preclean --no-multiarch --library=$(LIB) .

cpp-tests: $(CPP_TEST_BIN)

$(CPP_TEST_BIN): $(patsubst %.cpp,$(CPP_BUILD)/%.o,$(KERNEL_SRC) $(TEST_SRC))
	$(R_CXX) $(TEST_CXXFLAGS) -o $@ $^ $(TEST_LDLIBS)

$(CPP_BUILD)/%.o: %.cpp
	@mkdir -p $(@D)
	$(R_CXX) $(TEST_CPPFLAGS) $(TEST_CXXFLAGS) -MMD -MP -c $< -o $@

$(SAN_TEST_BIN): $(patsubst %.cpp,$(SAN_BUILD)/%.o,$(KERNEL_SRC) $(TEST_SRC))
	$(R_CXX) $(SAN_CXXFLAGS) -o $@ $^ $(TEST_LDLIBS)

$(SAN_BUILD)/%.o: %.cpp
	@mkdir -p $(@D)
	$(R_CXX) $(TEST_CPPFLAGS) $(SAN_CXXFLAGS) -MMD -MP -c $< -o $@

-include $(shell find $(CPP_BUILD) $(SAN_BUILD) -name '*.d' 2>/dev/null)

# Every kernel allocation in this build is a separate heap block, freed after
# each test (see tests/cpp/test_alloc.h), so overruns and leaks show.
sanitize: deps $(SAN_TEST_BIN)
	R_HOME=$(R_HOME_DIR) ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(SAN_TEST_BIN) --gtest_brief=1

# R CMD check exits 0 on warnings, so its status line decides. Suggested
# packages without a Debian package (install-deps installs the others) may be
# absent: the tests that need them skip, so the check does not insist on them.
check: deps
	rm -rf $(CHECK_DIR) && mkdir -p $(CHECK_DIR)
	cd $(CHECK_DIR) && $(R) CMD build $(CURDIR)
	cd $(CHECK_DIR) && _R_CHECK_FORCE_SUGGESTS_=false \
	    $(R) CMD check --no-manual $(CHECK_FLAGS) $(PKG)_$(PKG_VERSION).tar.gz
	@if grep -Eq '^Status:.*(ERROR|WARNING)' $(CHECK_DIR)/$(PKG).Rcheck/00check.log; then \
	    echo "R CMD check reported an ERROR or a WARNING"; exit 1; fi

clean:
	rm -rf $(LIB) $(CPP_BUILD) $(SAN_BUILD) build *.Rcheck $(PKG)_*.tar.gz

# The R tests and a hostile campaign with the package built with
# AddressSanitizer and UndefinedBehaviorSanitizer (sanitize-r), and the R
# tests under valgrind's memcheck (valgrind); each ends with its report count.
sanitize-r: deps
	@tools/sanitize-r.sh

valgrind: deps
	@tools/valgrind-r.sh
