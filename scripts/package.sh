#!/usr/bin/env bash
# Builds the Debian package: the page, a release build of the keldora binary with Debian's
# hardening flags (page embedded), then `cpack -G DEB`. The package lands in BUILD_DIR (default:
# build-package); its path is the last line printed. Extra arguments go to the CMake configure
# step, e.g. "-DKELDORA_PACKAGE_MAINTAINER=Name <address>".
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-package}

flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
compile_flags="$(flags CXXFLAGS) $(flags CPPFLAGS)"
link_flags=$(flags LDFLAGS)

# Only the binary is built: the package holds nothing else that needs compiling, and cpack must
# not build the tests and benchmarks behind it. Warnings do not stop it: whoever builds the
# package may have a compiler that warns where ours does not.
# The page the package embeds carries none of the browser tests' handles.
KELDORA_PAGE_TEST_HOOKS=0 BUILD_DIR=$build_dir BUILD_TARGET=keldora bash scripts/build.sh \
  -DCMAKE_BUILD_TYPE=Release -DKELDORA_WITH_SHELL=ON -DKELDORA_BENCH=OFF -DKELDORA_WERROR=OFF \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
  "-DCMAKE_CXX_FLAGS=$compile_flags" "-DCMAKE_C_FLAGS=$compile_flags" \
  "-DCMAKE_EXE_LINKER_FLAGS=$link_flags" "$@"

rm -f "$build_dir"/keldora_*.deb
(cd "$build_dir" && cpack -G DEB)
ls "$(realpath "$build_dir")"/keldora_*.deb
