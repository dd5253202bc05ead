# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DFUNCTION=<name> -P embed_binary.cmake
# Writes a source file whose function returns the input file's bytes as a
# std::string_view. The bytes are pulled in by the assembler (.incbin); the
# file's digest in the source makes compiler caches see a changed input.
file(SHA256 "${INPUT}" digest)
set(symbol "tessaron_embedded_${FUNCTION}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT} (sha256 ${digest}); do not edit.
#include <cstddef>
#include <string_view>

extern \"C\" const char ${symbol}_begin[];
extern \"C\" const char ${symbol}_end[];

asm(\".section .rodata\\n\"
    \".balign 16\\n\"
    \".global ${symbol}_begin\\n\"
    \"${symbol}_begin:\\n\"
    \".incbin \\\"${INPUT}\\\"\\n\"
    \".global ${symbol}_end\\n\"
    \"${symbol}_end:\\n\"
    \".byte 0\\n\"
    \".previous\\n\");

namespace ${NAMESPACE} {

std::string_view ${FUNCTION}() {
  return {${symbol}_begin, static_cast<std::size_t>(${symbol}_end - ${symbol}_begin)};
}

}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
