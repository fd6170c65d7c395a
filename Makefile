# The two everyday commands: `make run` and `make test`.
# `make test` builds with the warnings-are-errors preset; `make run` starts an optimised build,
# since that is the program a user works with.
PRESET     ?= dev
BUILD      := build/$(PRESET)
RUN_PRESET ?= release
RUN_BUILD  := build/$(RUN_PRESET)

.PHONY: deps configure build run test bench fuzz package format clean

deps:
	@scripts/install-deps

configure: deps
	@test -f $(BUILD)/build.ninja || cmake --preset $(PRESET)

# The benchmarks are built too (not run), so that none of them falls behind the code.
build: configure
	cmake --build $(BUILD) --target all benches

run: deps
	@test -f $(RUN_BUILD)/build.ninja || cmake --preset $(RUN_PRESET)
	cmake --build $(RUN_BUILD) --target quillory
	$(RUN_BUILD)/src/quillory

# Then the model's and the window's tests once more as a user in Munich with a far time zone
# would run them: the window takes the C library's locale from the environment, so any number
# that passes through printf or strtod shows there.
LOCALE_TEST_LABELS := ^(app|browser|log|merge|send|session|text|ui)$$
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j2
	LC_ALL=de_DE.UTF-8 TZ=Pacific/Kiritimati ctest --test-dir $(BUILD) --output-on-failure -j2 -L '$(LOCALE_TEST_LABELS)'

bench: deps
	@test -f build/release/build.ninja || cmake --preset release
	cmake --build build/release --target benches quillory-cli
	bench/run-all build/release

# Every fuzzing harness for FUZZ_SECONDS each (ten minutes unless told otherwise).
FUZZ_SECONDS ?= 600
fuzz:
	@scripts/install-deps fuzz
	@test -f build/fuzz/build.ninja || cmake --preset fuzz
	cmake --build build/fuzz --target fuzzers
	scripts/run-fuzzers build/fuzz $(FUZZ_SECONDS)

# The Debian package: the `package` preset (release, installed under /usr) in build/package,
# its desktop file and metainfo validated, then cpack and lintian. scripts/test-package tries
# the result on a clean Debian 12.
PACKAGE_BUILD := build/package
package:
	@scripts/install-deps package
	@test -f $(PACKAGE_BUILD)/build.ninja || cmake --preset package
	cmake --build $(PACKAGE_BUILD)
	rm -rf $(PACKAGE_BUILD)/stage $(PACKAGE_BUILD)/quillory_*.deb
	DESTDIR=$(CURDIR)/$(PACKAGE_BUILD)/stage cmake --install $(PACKAGE_BUILD) >/dev/null
	desktop-file-validate $(PACKAGE_BUILD)/stage/usr/share/applications/*.desktop
	appstreamcli validate --no-net $(PACKAGE_BUILD)/stage/usr/share/metainfo/*.metainfo.xml
	cd $(PACKAGE_BUILD) && cpack -G DEB
	lintian --fail-on error --info $(PACKAGE_BUILD)/quillory_*.deb
	@ls -l $(PACKAGE_BUILD)/quillory_*.deb

format:
	find src tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build
