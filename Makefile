# Thin wrappers over CMake. `make run` and `make test` do the whole set-up
# on a fresh Debian 12 machine: packages, configure, build.
BUILD ?= build
JOBS  ?= $(shell nproc)
SIM   := $(BUILD)/sim/s3c2440-sim
IMAGE := $(BUILD)/firmware/rtc_alarm.elf

.PHONY: all deps configure build run test bench clean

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
	$(SIM) $(IMAGE)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	@for b in $(BUILD)/bench/*; do echo "== $$b"; $$b || exit 1; done
	@echo "== bench/gdb-fuzz 60"; bench/gdb-fuzz 60

clean:
	rm -rf $(BUILD)
