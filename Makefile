# The two commands: `make run` and `make test`. Everything else is a step of them.
.PHONY: run test bootstrap build web package sanitize clean format

run: bootstrap build
	@scripts/run.sh

test: bootstrap
	@scripts/test.sh

bootstrap:
	@scripts/bootstrap.sh

build:
	@scripts/build.sh

web:
	@npm run --silent build:web

# dist/: the per-user tarball and the .deb (release profile unless OSTREL_PROFILE
# says otherwise), signed with minisign when OSTREL_SIGNING_KEY is set.
package:
	@scripts/package.sh

clean:
	rm -rf build build-asan build-package-* web/out dist

format:
	@find host service -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i
