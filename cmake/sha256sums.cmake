# Run by CPack after it has made the ZIP (CPACK_POST_BUILD_SCRIPTS): writes SHA256SUMS
# beside it, in the form sha256sum -c reads, and the Scoop manifest with the ZIP's
# hash filled in (packaging/windows/brevonta.json).
# CPack runs this on the ZIP in its own working folder, then copies the ZIP to where it
# puts packages: the build folder unless told otherwise (cpack -B).
if(CPACK_PACKAGE_DIRECTORY)
  set(folder "${CPACK_PACKAGE_DIRECTORY}")
else()
  set(folder "${CPACK_BREVONTA_BINARY_DIR}")
endif()
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${package}" NAME)
  file(SHA256 "${package}" hash)
  string(APPEND sums "${hash}  ${name}\n")
  if(name MATCHES "\\.zip$")
    file(READ "${CPACK_BREVONTA_SCOOP_MANIFEST}" manifest)
    string(JSON manifest SET "${manifest}" architecture 64bit hash "\"${hash}\"")
    file(WRITE "${folder}/brevonta.json" "${manifest}\n")
  endif()
endforeach()
file(WRITE "${folder}/SHA256SUMS" "${sums}")
message(STATUS "SHA256SUMS and brevonta.json written in ${folder}")
