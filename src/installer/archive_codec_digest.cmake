# Writes the source that records the archive codec's SHA-256: cmake -DCODEC=<file> -DOUT=<file>.
# The source is rewritten only when the digest changes, so an unchanged codec costs no rebuild.
file(SHA256 "${CODEC}" digest)
set(text "// Generated from ${CODEC}; do not edit.\n#include \"installer/archive_codec.h\"\n\nnamespace installer {\n\nconst char* const kArchiveCodecSha256 = \"${digest}\";\n\n}  // namespace installer\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
