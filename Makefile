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

# The Debian package, built the Debian way from debian/ (debhelper, dpkg-buildpackage) in a copy
# of this tree in build/package/quillory-VERSION, so that the packaging tools' files and the
# packages they write stay out of the tree and its parent folder: the source package and the
# binary packages (quillory and quillory-dbgsym) land in build/package. The desktop file and the
# metainfo are validated, then lintian must find no warning in either package.
# scripts/test-package tries the result on a clean Debian 12.
# PACKAGE_JOBS limits the compilers running at once; PACKAGE_WRAPPER is put in front of
# dpkg-buildpackage (on a shared machine, say `flock /tmp/qbuild.lock`).
PACKAGE_BUILD   := build/package
PACKAGE_VERSION  = $(shell dpkg-parsechangelog -l debian/changelog -S Version)
PACKAGE_JOBS    ?= 2
PACKAGE_WRAPPER ?=
package:
	@scripts/install-deps package
	rm -rf $(PACKAGE_BUILD)
	mkdir -p $(PACKAGE_BUILD)/quillory-$(PACKAGE_VERSION)
	if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then \
	    git ls-files -z --cached --others --exclude-standard; \
	else \
	    find . -path ./build -prune -o -path ./.git -prune -o -type f -printf '%P\0'; \
	fi | tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C $(PACKAGE_BUILD)/quillory-$(PACKAGE_VERSION)
	cd $(PACKAGE_BUILD) && dpkg-source -b quillory-$(PACKAGE_VERSION)
	cd $(PACKAGE_BUILD)/quillory-$(PACKAGE_VERSION) && \
	    DEB_BUILD_OPTIONS="parallel=$(PACKAGE_JOBS) $(DEB_BUILD_OPTIONS)" $(PACKAGE_WRAPPER) dpkg-buildpackage -us -uc -b
	desktop-file-validate $(PACKAGE_BUILD)/quillory-$(PACKAGE_VERSION)/debian/quillory/usr/share/applications/*.desktop
	appstreamcli validate --no-net $(PACKAGE_BUILD)/quillory-$(PACKAGE_VERSION)/debian/quillory/usr/share/metainfo/*.metainfo.xml
	lintian --fail-on warning --info $(PACKAGE_BUILD)/quillory_$(PACKAGE_VERSION).dsc \
	    $(PACKAGE_BUILD)/quillory_$(PACKAGE_VERSION)_$$(dpkg-architecture -qDEB_HOST_ARCH).changes
	@ls -l $(PACKAGE_BUILD)/*.deb

format:
	find src tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build
