#!/bin/sh
# Compiler launcher of the benchmarks' compile check (bench/CMakeLists.txt):
# runs the compile it is given (through the launchers after it, ccache) with
# -fsyntax-only, so the sources are parsed and checked against the current
# headers but no code is generated, then leaves an empty file where the
# object would be: the build tool sees the step done until a source or a
# header it read (the dependency file is still written) changes.
out=
prev=
for arg in "$@"; do
  [ "$prev" = -o ] && out=$arg
  prev=$arg
done
"$@" -fsyntax-only || exit
[ -n "$out" ] && : >"$out"
