# The two commands of the quick start, and a few more for developers.
.PHONY: demo test check bench
demo:
	bash scripts/demo.sh
test:
	bash scripts/test.sh
check:
	bash scripts/test.sh --check
bench:
	bash bench/run.sh

# Binary wheels for CPython and PyPy, repaired to manylinux, in dist/ with the
# sdist; the Python suite then runs against each installed wheel.
.PHONY: wheels
wheels:
	bash scripts/wheels.sh
