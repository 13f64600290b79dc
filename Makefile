# Front door of the build: a newcomer needs only these targets.
#   make          build everything into build/ (the runtime is build/vessel)
#   make test     build, then run every test
#   make demo     build, with this machine's static runtime, then wrap examples/ into an
#                 installer and run it (scripts/demo.sh)
#   make bench    build, then run the benchmarks
#   make bench-compare  build, then compare Tabula with SQLite side by side: writes
#                 bench/report.md, bench/report.png and the README's table (bench/compare/)
#   make install  build, then install the Tb4tcl package for tclsh8.6
#                 (into /usr/local/lib/tcltk/tb4tcl2.4.9.2; PREFIX=... to change /usr/local)
#                 and the engine for C++ programs: headers (include/tabula), libtabula.a,
#                 libtabula.so, tabula.pc and the CMake package Tabula (examples/cpp)
#   make sanitize build into build-san/ with AddressSanitizer and UBSan, run the tests there
#   make fuzz     build the libFuzzer harnesses into build-fuzz/ (clang) and run each for
#                 FUZZTIME seconds; findings are written there as <harness>-crash-* (and
#                 -oom-*: one allocation of FUZZMALLOC MB or more, or FUZZRSS MB in all)
#   make crash-sweep  build, then kill CRASH_RUNS writer processes mid-commit (see README)
#   make runtimes build the static runtime (musl, no shared library) for this machine and
#                 each of CROSS_MACHINES into build/runtimes/vessel-linux-<machine>, the
#                 glibc ones beside them as vessel-linux-<machine>-glibc, and the Windows
#                 one, vessel-windows-x86_64.exe (scripts/runtimes.sh)
#   make cross-test   the runtimes, then for each machine: the static runtime's installers
#                 in an empty root (as root: chroot), and under qemu-user datafiles across
#                 byte orders, wrapped installers, the tb:: suites and the storage tests;
#                 then the engine and the runtime built for Windows (MinGW-w64), their
#                 tests and the Windows installers under wine (tests/win/run.sh)
#   make cross-test-full  the same with every engine test program
#   make syscall-sweep  build, then the long form of the system-call kill sweep and its
#                 power-loss images (docs/commit-protocol.md)
#   make snapshot-test  build, then run writer and reader processes under random kills
#                 for SNAPSHOT_SECONDS (docs/commit-protocol.md)
# Every target first installs missing Debian packages (scripts/setup.sh).

BUILD ?= build
SANBUILD ?= build-san
FUZZBUILD ?= build-fuzz
FUZZTIME ?= 60
# No input of a harness needs anywhere near this much memory; an allocation this large means
# a size was taken from the input without a bound.
FUZZMALLOC ?= 128
FUZZRSS ?= 2048
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
CRASH_RUNS ?= 2000
CRASH_SEED ?=
SNAPSHOT_SECONDS ?= 600
SNAPSHOT_SEED ?=
# ccache, when installed, makes repeated builds from a clean tree (as CI's) quick. Expanded when
# a recipe runs, after `setup` has installed ccache on a new machine (not when make reads this).
LAUNCHER = $(if $(shell command -v ccache),-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
PREFIX ?= /usr/local
CROSS_MACHINES ?= aarch64 s390x
export CROSS_MACHINES

.PHONY: all setup configure test demo bench bench-compare install sanitize fuzz crash-sweep \
  syscall-sweep snapshot-test clean format runtimes cross-test cross-test-full

all: configure
	cmake --build $(BUILD) -j $(JOBS)

setup:
	@scripts/setup.sh

configure: setup
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) $(CMAKE_FLAGS) $(LAUNCHER)

test: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The demo's installer carries this machine's static runtime, so that it starts on any Linux.
demo: all
	@scripts/setup.sh static
	CROSS_MACHINES= WINDOWS_RUNTIME=0 scripts/runtimes.sh $(BUILD) $(JOBS)
	@scripts/demo.sh $(BUILD)

bench: all
	@scripts/bench.sh $(BUILD)

# Sizes and rounds come from CMP_* variables (see bench/compare/compare.tcl), e.g. a quick
# look: make bench-compare CMP_ROWS=100000 CMP_BIG_ROWS=100000 CMP_ROUNDS=3
bench-compare: configure
	cmake --build $(BUILD) -j $(JOBS) --target compare_tabula compare_sqlite compare_installer \
	  tb4tcl_module tabula_tool vessel
	tclsh8.6 bench/compare/compare.tcl $(BUILD)

install: all
	cmake --install $(BUILD) --component tb4tcl --prefix $(PREFIX)
	cmake --install $(BUILD) --component tabula --prefix $(PREFIX)

sanitize: setup
	@test -f $(SANBUILD)/CMakeCache.txt || cmake -S . -B $(SANBUILD) -DCMAKE_BUILD_TYPE=Debug -DVESSEL_SANITIZE=ON $(LAUNCHER)
	cmake --build $(SANBUILD) -j $(JOBS)
	cd $(SANBUILD) && ctest --output-on-failure -j $(JOBS)

# One harness at a time: each keeps its corpus in $(FUZZBUILD)/corpus/<name>, starting from
# the seeds fuzz_seeds writes, with tests/fuzz/<name>.dict as its dictionary when there is one.
fuzz: setup
	@test -f $(FUZZBUILD)/CMakeCache.txt || cmake -S . -B $(FUZZBUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVESSEL_FUZZ=ON $(LAUNCHER)
	cmake --build $(FUZZBUILD) -j $(JOBS) --target fuzzers
	cd $(FUZZBUILD) && ./fuzz_seeds seeds && for h in *_fuzz; do n=$${h%_fuzz}; \
	  dict=$(CURDIR)/tests/fuzz/$$n.dict; test -f $$dict && dict=-dict=$$dict || dict=; \
	  mkdir -p corpus/$$n && ./$$h -max_total_time=$(FUZZTIME) -timeout=10 \
	    -rss_limit_mb=$(FUZZRSS) -malloc_limit_mb=$(FUZZMALLOC) \
	    $$dict -artifact_prefix=$$n- corpus/$$n seeds/$$n || exit 1; done

# The crash sweep of the tests, longer: CRASH_RUNS writers killed at random points, from
# the seed CRASH_SEED (empty: the test's fixed one).
crash-sweep: configure
	cmake --build $(BUILD) -j $(JOBS) --target tabula_store_tests
	CRASH_RUNS=$(CRASH_RUNS) CRASH_SEED=$(CRASH_SEED) $(BUILD)/tabula_store_tests --gtest_filter='CrashSweep*'

# Other machines: each builds in $(BUILD)/cross-<machine> (scripts/runtimes.sh).
runtimes: configure
	@scripts/setup.sh cross
	scripts/runtimes.sh $(BUILD) $(JOBS)

CROSS_TEST_PROGRAMS = vesselsh tabula_tool tabula_store_tests
cross-test cross-test-full: configure
	@scripts/setup.sh cross
	scripts/runtimes.sh $(BUILD) $(JOBS) $(CROSS_TEST_PROGRAMS) \
	  $(if $(filter cross-test-full,$@),tabula_core_tests tabula_views_tests)
	for m in $$(uname -m) $(CROSS_MACHINES); do \
	  tests/cross/static_test.sh $$m $(BUILD) $(BUILD)/runtimes/vessel-linux-$$m \
	    $(BUILD)/static-$$m/static-work && \
	  tests/cross/suites.sh $$m $(BUILD) $(BUILD)/static-$$m static || exit 1; done
	for m in $(CROSS_MACHINES); do \
	  tests/cross/cross_test.sh $$m $(BUILD) $(BUILD)/cross-$$m $(BUILD)/runtimes/vessel-linux-$$m-glibc \
	    $(BUILD)/cross-$$m/cross-work && \
	  tests/cross/suites.sh $$m $(BUILD) $(BUILD)/cross-$$m $(if $(filter cross-test-full,$@),full) \
	  || exit 1; done
	tests/win/run.sh $(BUILD) $(JOBS)

syscall-sweep: configure
	cmake --build $(BUILD) -j $(JOBS) --target tabula_store_tests
	SYSCALL_SWEEP_LONG=1 $(BUILD)/tabula_store_tests --gtest_filter='SyscallSweep*'

# The snapshot test of the tests, longer: SNAPSHOT_SECONDS of writers and readers killed at
# random, from the seed SNAPSHOT_SEED (empty: the test's fixed one).
snapshot-test: configure
	cmake --build $(BUILD) -j $(JOBS) --target tabula_store_tests
	SNAPSHOT_SECONDS=$(SNAPSHOT_SECONDS) SNAPSHOT_SEED=$(SNAPSHOT_SEED) $(BUILD)/tabula_store_tests --gtest_filter='SnapshotTest*'

format:
	git ls-files '*.cc' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(SANBUILD) $(FUZZBUILD)
