# Thin wrappers over CMake. `make run` and `make test` do the whole set-up
# on a fresh Debian 12 machine: packages, configure, build.
BUILD ?= build
JOBS  ?= $(shell nproc)
SIM   := $(BUILD)/sim/s3c2440-sim
IMAGE := $(BUILD)/firmware/rtc_alarm.elf
# Options of the emulator for make run, e.g. make run SIMFLAGS='--uart1 pty'.
SIMFLAGS ?=

.PHONY: all deps configure build run test sanitize bench clean

all: build

deps:
	@scripts/install-deps $(BUILD)

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

# CMake's own make runs as a top-level make: no "Entering directory" noise.
build: configure
	@MAKEFLAGS= MAKELEVEL= cmake --build $(BUILD) -j $(JOBS)

# The demonstration in real time; Ctrl-C ends it with a summary.
run: build
	$(SIM) $(SIMFLAGS) $(IMAGE)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The whole suite again, built with AddressSanitizer and UBSan in its own
# folder; any report fails the test that caused it (status 86, which no
# test expects of the emulator program). CI runs it after `test`.
SANITIZE_BUILD ?= $(BUILD)-sanitize
sanitize: deps
	@cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DS3C2440_SANITIZE=ON -DS3C2440_FUZZ=OFF \
	  -DUNICORN_ROOT=$(abspath $(BUILD))/deps/unicorn -UUNICORN_LIBRARY >/dev/null
	@MAKEFLAGS= MAKELEVEL= cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	@cd $(SANITIZE_BUILD) && ASAN_OPTIONS=exitcode=86 UBSAN_OPTIONS=exitcode=86:print_stacktrace=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan-suppressions \
	  ctest --output-on-failure -j $(JOBS)

# `make bench QUICK=1`: the speed targets in their short form, the fuzzer for 30 s.
bench: build
	@for b in $(BUILD)/bench/*; do echo "== $$b"; \
	  case $$b in */speed_targets) $$b $(if $(QUICK),--quick) ;; *) $$b ;; esac || exit 1; done
	@echo "== bench/fuzz-inputs"; bench/fuzz-inputs $(BUILD) $(if $(QUICK),30)
	@echo "== bench/gdb-fuzz"; bench/gdb-fuzz $(BUILD) $(if $(QUICK),10,60)
	@echo "== bench/fuzz-guests"; bench/fuzz-guests $(BUILD) $(if $(QUICK),30,600)
	@echo "== bench/robustness-figures"; bench/robustness-figures $(BUILD)

clean:
	rm -rf $(BUILD)
