# The kept connection's trust anchors: the public web PKI's server
# authentication roots as Debian's ca-certificates package ships them (its
# converter keeps only the roots that Mozilla trusts for servers), read from
# the package's own folder and checked against the package's own list of
# files and their MD5 sums. /etc/ssl/certs is never read: it also holds the
# roots an administrator added locally (/usr/local/share/ca-certificates and
# update-ca-certificates), and those must not ship inside the program.
#
#   talvir_public_roots(SYSROOT PEM_VAR COUNT_VAR)
# or as a script:
#   cmake -DSYSROOT=<tree> -DOUT=<file> -P public_roots.cmake
# SYSROOT is the tree that holds usr/share/ca-certificates/mozilla and
# var/lib/dpkg/info/ca-certificates.md5sums ("/" for the build machine).

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(VERSION 3.25)
endif()

function(talvir_public_roots sysroot pem_var count_var)
  set(folder "usr/share/ca-certificates/mozilla")
  set(list_file "${sysroot}/var/lib/dpkg/info/ca-certificates.md5sums")
  if(NOT EXISTS "${list_file}")
    message(FATAL_ERROR "no file list of Debian's ca-certificates at ${list_file}: install the package "
                        "(scripts/packages/net.txt) or set TALVIR_ROOTS_SYSROOT to a tree that holds it")
  endif()
  file(STRINGS "${list_file}" lines ENCODING UTF-8)
  set(listed "")
  set(pem "")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^([0-9a-f]+)  (${folder}/[^/]+\\.crt)$")
      continue()
    endif()
    set(sum "${CMAKE_MATCH_1}")
    set(path "${CMAKE_MATCH_2}")
    file(MD5 "${sysroot}/${path}" got)
    if(NOT got STREQUAL sum)
      message(FATAL_ERROR "${sysroot}/${path} is not the file ca-certificates shipped")
    endif()
    get_filename_component(name "${path}" NAME)
    list(APPEND listed "${name}")
    file(READ "${sysroot}/${path}" cert)
    if(NOT cert MATCHES "\n$")
      string(APPEND cert "\n")
    endif()
    string(APPEND pem "${cert}")
  endforeach()
  # A file the package did not ship, put into its folder by hand, is a local
  # root too.
  file(GLOB present RELATIVE "${sysroot}/${folder}" "${sysroot}/${folder}/*")
  foreach(name IN LISTS present)
    if(NOT name IN_LIST listed)
      message(FATAL_ERROR "${sysroot}/${folder}/${name} is no file of the ca-certificates package")
    endif()
  endforeach()
  list(LENGTH listed count)
  if(count EQUAL 0)
    message(FATAL_ERROR "ca-certificates lists no roots under ${folder}")
  endif()
  set(${pem_var} "${pem}" PARENT_SCOPE)
  set(${count_var} ${count} PARENT_SCOPE)
endfunction()

# talvir_trusted_roots(OUT_PEM): the packaged roots of TALVIR_ROOTS_SYSROOT
# without the roots Mozilla no longer trusts (http/distrusted_roots.h, by
# fingerprint), written to OUT_PEM at build time by talvir_trust_roots. Every
# built-in trust set is made here. A target of the calling folder must list
# OUT_PEM (or a file made from it) among its sources.
function(talvir_trusted_roots out_pem)
  talvir_public_roots("${TALVIR_ROOTS_SYSROOT}" pem count)
  set(packaged "${out_pem}.packaged")
  set(old "")
  if(EXISTS "${packaged}")
    file(READ "${packaged}" old)
  endif()
  if(NOT old STREQUAL pem)
    file(WRITE "${packaged}" "${pem}")
  endif()
  add_custom_command(
    OUTPUT "${out_pem}"
    COMMAND talvir_trust_roots "${packaged}" "${out_pem}"
    DEPENDS talvir_trust_roots "${packaged}"
    COMMENT "Leaving the distrusted roots out of ${out_pem}"
    VERBATIM)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  talvir_public_roots("${SYSROOT}" pem count)
  file(WRITE "${OUT}" "${pem}")
endif()
