# Thin wrappers over CMake. `make run` and `make test` do the whole set-up
# on a fresh Debian 12 machine: packages, configure, build.
BUILD ?= build
JOBS  ?= $(shell nproc)
SIM   := $(BUILD)/sim/s3c2440-sim
# The program make run runs: the demonstration, or an example by its name
# (make run PROGRAM=console).
PROGRAM ?= rtc_alarm
IMAGE := $(BUILD)/firmware/$(PROGRAM).elf
# Options of the emulator for make run, e.g. make run SIMFLAGS='--uart1 pty'.
SIMFLAGS ?=
# make run WEB=8080: the board's page on http://127.0.0.1:8080/ as well.
WEB ?=

.PHONY: all deps configure build run program test sanitize bench clean

all: build

deps:
	@scripts/install-deps $(BUILD)

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

# CMake's own make runs as a top-level make: no "Entering directory" noise.
build: configure
	@MAKEFLAGS= MAKELEVEL= JOBS=$(JOBS) cmake --build $(BUILD) -j $(JOBS)

# The demonstration (or PROGRAM) in real time; Ctrl-A x or Ctrl-C ends it
# with a summary. Builds the emulator and the firmware with its examples
# only, not the tests, benchmarks and fuzzers.
run: deps
	@[ -f $(BUILD)/CMakeCache.txt ] || $(MAKE) --no-print-directory configure
	@MAKEFLAGS= MAKELEVEL= cmake --build $(BUILD) -j $(JOBS) --target s3c2440-sim firmware
	@test -f $(IMAGE) || { echo "make run: no program '$(PROGRAM)'; there are:" \
	  $$(ls $(BUILD)/firmware/*.elf | xargs -n1 basename | sed 's/\.elf$$//'); exit 1; }
	$(SIM) $(if $(WEB),--web $(WEB)) $(SIMFLAGS) $(IMAGE)

# A program of your own, in a folder anywhere: make program DIR=FOLDER
# builds FOLDER/build/NAME.elf, .bin and .map (NAME: the folder's name as a
# C identifier, my-prog gives my_prog.elf) from every .c, .cpp and .S file in
# FOLDER, or with FOLDER's own CMakeLists.txt
# (find_package(S3C2440Board), then add_board_program) when it has one.
program: deps
	@test -n "$(DIR)" || { echo "make program: say which folder, e.g. make program DIR=~/hello"; exit 1; }
	@[ -f $(BUILD)/CMakeCache.txt ] || $(MAKE) --no-print-directory configure
	@MAKEFLAGS= MAKELEVEL= cmake --build $(BUILD) -j $(JOBS) --target s3c2440-sim
	@dir=$$(realpath "$(DIR)"); src=$$dir; [ -f "$$dir/CMakeLists.txt" ] || src=$(CURDIR)/Src/program; \
	  cmake -S "$$src" -B "$$dir/build" -DPROGRAM_DIR="$$dir" -DS3C2440Board_DIR=$(CURDIR)/Src \
	    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/arm-none-eabi.cmake >/dev/null && \
	  MAKEFLAGS= MAKELEVEL= cmake --build "$$dir/build"

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The whole suite again, built with AddressSanitizer and UBSan in its own
# folder; any report fails the test that caused it (status 86, which no
# test expects of the emulator program). CI runs it after `test`. The
# kernel is not built again: the suite boots build/'s.
SANITIZE_BUILD ?= $(BUILD)-sanitize
sanitize: deps
	@cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DS3C2440_SANITIZE=ON -DS3C2440_FUZZ=OFF \
	  -DUNICORN_ROOT=$(abspath $(BUILD))/deps/unicorn -UUNICORN_LIBRARY \
	  -DS3C2440_LINUX_DIR=$(abspath $(BUILD))/linux >/dev/null
	@JOBS=$(JOBS) scripts/build-linux $(abspath $(BUILD))/linux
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
	@echo "== bench/web-page"; bench/web-page $(BUILD)

clean:
	rm -rf $(BUILD)
