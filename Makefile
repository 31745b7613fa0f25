# Orvik: `make run` starts the application, `make test` runs every test.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run test bench package fuzz clean

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@$(BUILD_DIR)/bin/orvik $(ARGS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 900 --repeat until-pass:2

# The Debian package (and its -dbgsym debug package) in $(BUILD_DIR)/, from the shipped programs
# only: nothing of the tests is built for it. scripts/release-package.sh --deb makes the updater's
# release from the same stripped files.
package: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target orvik_shipped
	@cd $(BUILD_DIR) && cpack

bench: build
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks
	@bash bench/run-all.sh $(BUILD_DIR)

# The fuzz target over the in-process EPUB readers (libFuzzer, ASan, UBSan; clang). Seeds are the
# fixture books; run it with FUZZ_SECONDS (default 600) or open-ended with FUZZ_SECONDS=0.
FUZZ_DIR ?= $(BUILD_DIR)/fuzz
FUZZ_SECONDS ?= 600
fuzz:
	@mkdir -p $(FUZZ_DIR)/corpus $(FUZZ_DIR)/crashes
	@clang++ -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
	  -Itests/fuzz/compat -Isrc tests/fuzz/epub_readers_fuzz.cpp src/epub/archive.cpp src/epub/readers.cpp \
	  src/common/utf8.cpp -lzip -lfmt -o $(FUZZ_DIR)/epub_readers_fuzz
	@clang++ -std=c++2b -O1 -Itests tools/epub_fixture.cpp -lzip -lfmt -o $(FUZZ_DIR)/epub-fixture
	@for a in "--chapters 2" "--chapters 3 --images 2" "--monolith --chapters 3 --no-front-matter" "--chapters 1 --language zh-Hant"; do \
	  n=$$(echo $$a | tr -c 'a-z0-9' '_'); $(FUZZ_DIR)/epub-fixture $(FUZZ_DIR)/corpus/seed$$n.epub $$a; done
	@$(FUZZ_DIR)/epub_readers_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=65536 -rss_limit_mb=2048 \
	  -artifact_prefix=$(FUZZ_DIR)/crashes/ $(FUZZ_DIR)/corpus

clean:
	@rm -rf $(BUILD_DIR)
