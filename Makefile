# make run  - install what is missing, build the server only, start it on
#            :8080 (or $PORT) from run/
# make test - install what is missing, build everything, run every test
# make build - build everything (the server, tests, benchmarks, tools)
# make test SANITIZE=address,undefined - the same in build-sanitize/, every
#            target built with those sanitizers
# make fuzz [FUZZ_TIME=600] [FUZZ="json cron"] [FUZZ_JOBS=2] - build the
#            libFuzzer harnesses of tests/fuzz with clang in build-fuzz/
#            (address and undefined sanitizers unless SANITIZE says otherwise)
#            and run each for FUZZ_TIME seconds; inputs that fail land in
#            tests/fuzz/crashes/<harness>/

SANITIZE ?=
ifneq ($(SANITIZE),)
BUILD_DIR ?= build-sanitize
endif
BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)

, := ,
FUZZ_DIR ?= build-fuzz
FUZZ_TIME ?= 60
FUZZ ?=
FUZZ_JOBS ?= 1

.PHONY: all setup configure build server run test bench fuzz clean

all: build

setup:
	@bash scripts/setup.sh

# CMake runs only for a new build folder, other options or a new commit (the
# version stamp names it); a changed list file makes the build re-run it.
CONFIGURE_KEY := $(BUILD_TYPE)|$(SANITIZE)|$(shell git rev-parse --short HEAD 2>/dev/null)

configure: setup
	@if [ ! -f $(BUILD_DIR)/build.ninja ] || \
	  [ "$$(cat $(BUILD_DIR)/.configured 2>/dev/null)" != '$(CONFIGURE_KEY)' ]; then \
	  echo "configure: cmake in $(BUILD_DIR)/"; \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	    -DNABIX_SANITIZE=$(SANITIZE) >/dev/null && \
	  echo '$(CONFIGURE_KEY)' >$(BUILD_DIR)/.configured; \
	fi

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The server alone: the executable with the administration application it
# embeds, none of the tests, benchmarks or tools.
server: configure
	@echo "server: building $(BUILD_DIR)/nabix (a first build takes a few minutes)"
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target nabix

run: server
	@mkdir -p run
	@echo "run: starting $(BUILD_DIR)/nabix in run/"
	@cd run && exec ../$(BUILD_DIR)/nabix

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

bench: build
	@bash bench/run.sh $(BUILD_DIR)
	@bash bench/front_bench.sh $(BUILD_DIR)
	@bash bench/download_bench.sh $(BUILD_DIR)
	@bash bench/backup_bench.sh $(BUILD_DIR)
	@bash bench/tls_bench.sh $(BUILD_DIR)
	@bash bench/plugin/operations_bench.sh $(BUILD_DIR)
	@bash bench/growth/run.sh $(BUILD_DIR)
	@bash bench/options_memory.sh $(BUILD_DIR)

fuzz: setup
	@command -v clang++ >/dev/null || { echo "make fuzz needs clang (scripts/setup.sh installs it)"; exit 1; }
	@cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DNABIX_FUZZ=ON \
	  -DNABIX_SANITIZE=$(if $(SANITIZE),$(SANITIZE),address$(,)undefined) >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz
	@FUZZ_JOBS=$(FUZZ_JOBS) bash tests/fuzz/run.sh $(FUZZ_DIR) $(FUZZ_TIME) $(FUZZ)

clean:
	rm -rf $(BUILD_DIR)
