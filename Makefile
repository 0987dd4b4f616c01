# The two commands: `make run` and `make test`. Everything else is a step of them.
.PHONY: run test bootstrap build web sanitize clean format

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

clean:
	rm -rf build build-asan web/out

format:
	@find host service -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i
