# Strict warnings for the project's own code only.
function(vomira_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Werror=format-security -Wformat=2)
endfunction()
