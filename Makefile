# Orvik: `make run` starts the application, `make test` runs every test.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# The tests spend much of their time waiting (on the page, the engine, the mock model's held
# answers): twice as many at once as there are build jobs keeps the processors busy. The suite
# holds at that load with no retry.
TEST_JOBS ?= $(shell echo $$((2 * $(JOBS))))

.PHONY: deps build run test bench package fuzz clean

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@$(BUILD_DIR)/bin/orvik $(ARGS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 900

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

# The fuzz targets (libFuzzer, ASan, UBSan; clang), each run for FUZZ_SECONDS (default 600; 0 runs
# open-ended) or one of them with FUZZ_TARGET=epub_readers|chapter_markup:
#  - epub_readers: the in-process EPUB readers; seeds are the fixture books.
#  - chapter_markup: the engine's chapter markup reader and writer; seeds in tests/fuzz/chapter_seeds.
# What they find lands in $(FUZZ_DIR)/crashes/.
FUZZ_DIR ?= $(BUILD_DIR)/fuzz
FUZZ_SECONDS ?= 600
FUZZ_TARGET ?= epub_readers chapter_markup
FUZZ_CXX = clang++ -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Itests/fuzz/compat -Isrc
LIBZIP_SONAME = $(shell objdump -p $$(pkg-config --variable=libdir libzip)/libzip.so | awk '/SONAME/ {print $$2}')
fuzz:
	@mkdir -p $(FUZZ_DIR)/crashes
	@$(FUZZ_CXX) -DORVIK_LIBZIP_SONAME='"$(LIBZIP_SONAME)"' tests/fuzz/epub_readers_fuzz.cpp src/epub/archive.cpp \
	  src/epub/readers.cpp src/common/utf8.cpp src/common/zip_api.cpp $$(pkg-config --cflags libzip) -lfmt -ldl \
	  -o $(FUZZ_DIR)/epub_readers_fuzz
	@$(FUZZ_CXX) -Iengine tests/fuzz/chapter_markup_fuzz.cpp engine/blocks.cpp engine/entities.cpp \
	  engine/html_reader.cpp engine/markup_depth.cpp engine/xhtml_writer.cpp -lpugixml -lgumbo -lfmt \
	  -o $(FUZZ_DIR)/chapter_markup_fuzz
	@mkdir -p $(FUZZ_DIR)/epub_readers $(FUZZ_DIR)/chapter_markup
	@clang++ -std=c++2b -O1 -Itests tools/epub_fixture.cpp -lzip -lfmt -o $(FUZZ_DIR)/epub-fixture
	@for a in "--chapters 2" "--chapters 3 --images 2" "--monolith --chapters 3 --no-front-matter" "--chapters 1 --language zh-Hant"; do \
	  n=$$(echo $$a | tr -c 'a-z0-9' '_'); $(FUZZ_DIR)/epub-fixture $(FUZZ_DIR)/epub_readers/seed$$n.epub $$a; done
	@cp tests/fuzz/chapter_seeds/* $(FUZZ_DIR)/chapter_markup/
	@for t in $(FUZZ_TARGET); do \
	  dict=; [ -f tests/fuzz/$$t.dict ] && dict=-dict=tests/fuzz/$$t.dict; \
	  echo "== $$t ($(FUZZ_SECONDS) s)"; \
	  $(FUZZ_DIR)/$${t}_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=65536 -rss_limit_mb=2048 $$dict \
	    -artifact_prefix=$(FUZZ_DIR)/crashes/$$t- $(FUZZ_DIR)/$$t || exit 1; done

clean:
	@rm -rf $(BUILD_DIR)
