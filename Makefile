# Front door of the build: a newcomer needs only these targets.
#   make          build everything into build/ (the runtime is build/vessel)
#   make test     build, then run every test
#   make demo     build, then show the runtime starting
#   make bench    build, then run the benchmarks
#   make sanitize build into build-san/ with AddressSanitizer and UBSan, run the tests there
#   make fuzz     build the libFuzzer harnesses into build-fuzz/ (clang) and run each for
#                 FUZZTIME seconds; findings are written there as <harness>-crash-*
# Every target first installs missing Debian packages (scripts/setup.sh).

BUILD ?= build
SANBUILD ?= build-san
FUZZBUILD ?= build-fuzz
FUZZTIME ?= 60
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all setup configure test demo bench sanitize fuzz clean format

all: configure
	cmake --build $(BUILD) -j $(JOBS)

setup:
	@scripts/setup.sh

configure: setup
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

test: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: all
	@scripts/demo.sh $(BUILD)

bench: all
	@scripts/bench.sh $(BUILD)

sanitize: setup
	@test -f $(SANBUILD)/CMakeCache.txt || cmake -S . -B $(SANBUILD) -DCMAKE_BUILD_TYPE=Debug -DVESSEL_SANITIZE=ON
	cmake --build $(SANBUILD) -j $(JOBS)
	cd $(SANBUILD) && ctest --output-on-failure -j $(JOBS)

# One harness at a time: each keeps its corpus in $(FUZZBUILD)/corpus/<name>, starting from
# the seeds fuzz_seeds writes.
fuzz: setup
	@test -f $(FUZZBUILD)/CMakeCache.txt || cmake -S . -B $(FUZZBUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVESSEL_FUZZ=ON
	cmake --build $(FUZZBUILD) -j $(JOBS) --target fuzzers
	cd $(FUZZBUILD) && ./fuzz_seeds seeds && for h in *_fuzz; do n=$${h%_fuzz}; \
	  mkdir -p corpus/$$n && ./$$h -max_total_time=$(FUZZTIME) -timeout=10 -rss_limit_mb=2048 \
	    -artifact_prefix=$$n- corpus/$$n seeds/$$n || exit 1; done

format:
	git ls-files '*.cc' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(SANBUILD) $(FUZZBUILD)
