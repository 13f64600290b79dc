# Front door of the build: a newcomer needs only these targets.
#   make          build everything into build/ (the runtime is build/vessel)
#   make test     build, then run every test
#   make demo     build, then show the runtime starting
#   make bench    build, then run the benchmarks
#   make sanitize build into build-san/ with AddressSanitizer and UBSan, run the tests there
# Every target first installs missing Debian packages (scripts/setup.sh).

BUILD ?= build
SANBUILD ?= build-san
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all setup configure test demo bench sanitize clean format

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

format:
	git ls-files '*.cc' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(SANBUILD)
