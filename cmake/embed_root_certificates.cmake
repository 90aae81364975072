# Writes OUTPUT, a C++ source that holds every PEM certificate of ROOTS_DIR as one text.
file(GLOB files ${ROOTS_DIR}/*.crt)
list(SORT files)
set(body "")
set(count 0)
foreach(f ${files})
  file(READ ${f} pem)
  string(FIND "${pem}" ")kbpem\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${f} cannot be embedded")
  endif()
  string(APPEND body "    R\"kbpem(${pem}\n)kbpem\"\n")
  math(EXPR count "${count} + 1")
endforeach()
file(WRITE ${OUTPUT}.new
"// Generated at build time from ${ROOTS_DIR}: ${count} root certificates. Do not edit.
#include \"download/root_certificates.hpp\"

namespace kb::download {

namespace {
constexpr char kRoots[] =
${body};
}  // namespace

std::string_view builtin_root_certificates() { return {kRoots, sizeof kRoots - 1}; }

}  // namespace kb::download
")
file(RENAME ${OUTPUT}.new ${OUTPUT})
