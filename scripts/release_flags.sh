# Sourced by package.sh and release.sh: the configure arguments of a release build. Both
# use the same compiler flags, so that ccache serves one build's objects to the other.
# Hardening as Debian builds its packages (fortified functions, stack protector, read-only
# relocations, immediate binding).
release_cmake_args=(
  -DCMAKE_BUILD_TYPE=Release
  -DKELVANE_TESTS=OFF
  -DKELVANE_BENCH=OFF
  "-DCMAKE_C_FLAGS=-D_FORTIFY_SOURCE=2 -fstack-protector-strong -fstack-clash-protection -fcf-protection"
  "-DCMAKE_CXX_FLAGS=-D_FORTIFY_SOURCE=2 -fstack-protector-strong -fstack-clash-protection -fcf-protection"
  "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,relro -Wl,-z,now"
)
