# kelvane_embed(TARGET name OUTPUT header SYMBOL sym FILE path)
# Turns a file into a C++ header holding its bytes as `inline constexpr unsigned char sym[]`
# plus `sym_size`, regenerated whenever the file changes.
function(kelvane_embed)
  cmake_parse_arguments(E "" "OUTPUT;SYMBOL;FILE" "" ${ARGN})
  add_custom_command(
    OUTPUT ${E_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DIN=${E_FILE} -DOUT=${E_OUTPUT} -DSYM=${E_SYMBOL}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${E_FILE} ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    COMMENT "Embedding ${E_FILE}"
    VERBATIM)
endfunction()
