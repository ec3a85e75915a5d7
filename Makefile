# Everyday commands. Each installs what it needs on a fresh Debian machine.
#   make deps    R, and the R packages the tests and docs use (tools/deps.R);
#                make R_LIBS_USER=~/R/tolvic deps puts those from CRAN in a
#                library of your own instead of the system's
#   make test    build, install into .lib and run the whole suite, and the tests
#                of the routines against a build with -O3 -march=native
#   make check   R CMD check --as-cran on the built tarball, offline
#   make demo    the package's main job: 5e7 observations summarised from disk
# Several targets in one make command (as .ci/run does) document the package
# once and install each build of it once.

SHELL := /bin/bash
R ?= R
RSCRIPT ?= Rscript
LIB := $(CURDIR)/.lib
NATIVE_LIB := $(CURDIR)/.lib-native
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
export R_ENABLE_JIT ?= 3
# A library of your own for what comes from CRAN: given here or in the
# environment, it is created, filled and searched by every command.
ifneq ($(strip $(R_LIBS_USER)),)
export R_LIBS_USER
endif
# The test files of the runs against other builds and under valgrind: those
# that reach the native routines (tools/test.R says which); empty for all.
ROUTINES ?= --routines

.PHONY: deps document install install-native test test-native check-deps check demo clean

# R from Debian's packages, then the R packages the tests and docs use.
deps:
	@command -v $(RSCRIPT) >/dev/null 2>&1 || { $(SUDO) apt-get update -qq && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq r-base-dev; }
	@$(RSCRIPT) tools/deps.R "$(R_LIBS_USER)"

document: deps
	$(RSCRIPT) -e 'suppressPackageStartupMessages(roxygen2::roxygenise(load_code = "source"))'

install: document
	mkdir -p $(LIB)
	$(R) CMD INSTALL --preclean --no-test-load -l $(LIB) .

test: install test-native
	R_LIBS=$(LIB) $(RSCRIPT) tools/test.R

# The tests of the routines against a build with aggressive optimisation for
# this machine: results must stay bit-identical to the plain sequential
# arithmetic.
install-native: document
	mkdir -p $(NATIVE_LIB)
	printf 'CXXFLAGS = -O3 -march=native\nCXX17FLAGS = -O3 -march=native\n' > $(NATIVE_LIB)/Makevars
	R_MAKEVARS_USER=$(NATIVE_LIB)/Makevars $(R) CMD INSTALL --preclean -l $(NATIVE_LIB) .

test-native: install-native
	R_LIBS=$(NATIVE_LIB) $(RSCRIPT) tools/test.R $(ROUTINES)

# What R CMD check --as-cran looks for besides R: tidy for the HTML manual,
# qpdf to check the size of PDF files, checkbashisms (in devscripts) for the
# configure and cleanup scripts.
check-deps: deps
	@missing=""; \
	  command -v tidy >/dev/null 2>&1 || missing="$$missing tidy"; \
	  command -v qpdf >/dev/null 2>&1 || missing="$$missing qpdf"; \
	  command -v checkbashisms >/dev/null 2>&1 || missing="$$missing devscripts"; \
	  [ -z "$$missing" ] || { $(SUDO) apt-get update -qq && \
	    $(SUDO) env DEBIAN_FRONTEND=noninteractive \
	    apt-get install -y -qq --no-install-recommends $$missing; }

check: document check-deps
	rm -rf check && mkdir -p check
	cd check && $(R) CMD build .. && \
	  _R_CHECK_CRAN_INCOMING_REMOTE_=FALSE _R_CHECK_SYSTEM_CLOCK_=0 _R_CHECK_FORCE_SUGGESTS_=FALSE \
	  $(R) CMD check --as-cran --no-manual tolvic_*.tar.gz

# The picture goes to DEMO_PNG, by default tolvic-demo.png in the temporary
# folder.
demo: install
	R_LIBS=$(LIB) $(if $(DEMO_PNG),TOLVIC_DEMO_PNG=$(DEMO_PNG)) $(RSCRIPT) tools/demo.R

clean:
	rm -rf $(LIB) $(NATIVE_LIB) $(SAN_LIB) check src/*.o src/*.so

# Reliability runs, each against its own build, each with the tests of the
# routines (ROUTINES= for every file).
#   make sanitize  against a build with AddressSanitizer and UBSan, and the
#                  allocating routines under the garbage collector's torture
#   make valgrind  under valgrind memcheck, VALGRIND_JOBS processes at once
#   make torture   the allocating routines under the garbage collector's torture
.PHONY: install-san sanitize valgrind valgrind-deps torture reliability
SAN_LIB := $(CURDIR)/.lib-san
SAN_ENV = LD_PRELOAD=$$(gcc -print-file-name=libasan.so) \
  ASAN_OPTIONS=detect_leaks=0:halt_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
VALGRIND_JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 2); echo $$(( n < 4 ? n : 4 )))

install-san: document
	mkdir -p $(SAN_LIB)
	cp tools/Makevars-sanitize $(SAN_LIB)/Makevars
	$(SAN_ENV) R_MAKEVARS_USER=$(SAN_LIB)/Makevars $(R) CMD INSTALL --preclean -l $(SAN_LIB) .
	@nm -D --undefined-only $(SAN_LIB)/tolvic/libs/tolvic.so | grep -q __asan_report || \
	  { echo "the library in $(SAN_LIB) is not instrumented"; exit 1; }

sanitize: install-san
	$(SAN_ENV) TOLVIC_TEST_TIME_SCALE=3 R_LIBS=$(SAN_LIB) $(RSCRIPT) tools/test.R $(ROUTINES)
	$(SAN_ENV) R_ENABLE_JIT=0 R_LIBS=$(SAN_LIB) $(RSCRIPT) tools/torture.R

valgrind-deps:
	@command -v valgrind >/dev/null 2>&1 || { $(SUDO) apt-get update -qq && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq valgrind; }

valgrind: install valgrind-deps
	R=$(R) R_LIBS=$(LIB) bash tools/valgrind.sh $(VALGRIND_JOBS) $(ROUTINES)

torture: install
	R_ENABLE_JIT=0 R_LIBS=$(LIB) $(RSCRIPT) tools/torture.R

reliability: sanitize valgrind torture

# Benchmarks: tolvic against its peers and the streaming limit of each routine.
#   make bench                 n = 1e7 (BENCH_N=1e8 for the long run)
# Writes bench/results/latest.{csv,md,png}, engine.{csv,md}, accuracy.{csv,md}
# and targets.csv; bench/fork-heap.R (workers in a session holding data,
# one killed mid-run) prints its figures.
BENCH_N ?= 1e7
BENCH_PKGS := r-cran-bench r-cran-collapse r-cran-data.table

.PHONY: bench bench-deps

bench-deps: deps
	@$(RSCRIPT) -e 'need <- c("bench", "collapse", "data.table"); q(status = !all(need %in% rownames(installed.packages())))' || \
	  { $(SUDO) apt-get update -qq && \
	    $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $(BENCH_PKGS); }

bench: install bench-deps
	R_LIBS=$(LIB) BENCH_N=$(BENCH_N) BENCH_SRC=$(CURDIR) $(RSCRIPT) bench/run.R
	R_LIBS=$(LIB) BENCH_ENGINE_N=$(BENCH_ENGINE_N) BENCH_SRC=$(CURDIR) $(RSCRIPT) bench/engine.R
	R_LIBS=$(LIB) BENCH_SRC=$(CURDIR) $(RSCRIPT) bench/accuracy.R
	R_LIBS=$(LIB) BENCH_SRC=$(CURDIR) $(RSCRIPT) bench/targets.R
	R_LIBS=$(LIB) $(RSCRIPT) bench/fork-heap.R

# The statistics engine against the routines it is built on, the reading of
# its files and a SQL engine (duckdb and nanoparquet, and fst, are used when
# installed); about 10 minutes on 15 cores at the default size.
#   make bench-engine          5e7 values in files, 1e7 in memory (BENCH_ENGINE_N=1e7 for less)
# Writes bench/results/engine.{csv,md}.
BENCH_ENGINE_N ?= 5e7

.PHONY: bench-engine bench-engine-deps

bench-engine-deps: deps
	@$(RSCRIPT) -e 'q(status = !requireNamespace("Rmpfr", quietly = TRUE))' || \
	  { $(SUDO) apt-get update -qq && \
	    $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq r-cran-rmpfr; }

bench-engine: install bench-engine-deps
	R_LIBS=$(LIB) BENCH_ENGINE_N=$(BENCH_ENGINE_N) BENCH_SRC=$(CURDIR) $(RSCRIPT) bench/engine.R

# The file sources end to end, in one process and on forked workers, and
# group_stats() against data.table in memory and from CSV files; writes a 1 GB
# and a 0.6 GB CSV file to the temporary folder; a few minutes on 15 cores.
#   make bench-files
.PHONY: bench-files

bench-files: install bench-deps
	R_LIBS=$(LIB) $(RSCRIPT) bench/csv-source.R
	R_LIBS=$(LIB) $(RSCRIPT) bench/group-csv.R
	R_LIBS=$(LIB) $(RSCRIPT) bench/group.R
