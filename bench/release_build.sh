# Sourced by the benchmark scripts from the top of the tree: builds the given
# targets in a Release tree (build-release) and sets $bin to its programs and
# $work to a scratch folder removed at exit.
#   . bench/release_build.sh TARGET...
build=build-release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j6 --target "$@" >/dev/null
bin=$PWD/$build/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
