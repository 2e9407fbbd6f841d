# Writes the root list into a source file: cmake -DIN=roots.pem -DOUT=x.cc -P embed_roots.cmake
file(READ ${IN} pem)
string(FIND "${pem}" ")pem\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw string's closing delimiter")
endif()
file(WRITE ${OUT}.tmp "// Generated from ${IN}; do not edit.\n#include <cstddef>\n\nnamespace talvir::turn {\n\nextern const char kTurnRootsPem[];\nextern const size_t kTurnRootsPemSize;\nconst char kTurnRootsPem[] = R\"pem(${pem})pem\";\nconst size_t kTurnRootsPemSize = sizeof(kTurnRootsPem) - 1;\n\n}  // namespace talvir::turn\n")
file(RENAME ${OUT}.tmp ${OUT})
