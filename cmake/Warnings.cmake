# Project-wide warnings, applied per target with plumtide_warnings(target).
function(plumtide_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                           -Wno-sign-conversion)
endfunction()
