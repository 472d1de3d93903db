# Run by CTest in the Windows build:
#   cmake -DOBJDUMP=<objdump> -DWINDRES=<windres> -DEXE=<brevonta.exe> -DVERSION=<3.11>
#         -DLICENSE=<LICENSE> -P check-resources.cmake
# Reads the built program back: a PE header that asks for Windows 8 (subsystem and OS
# version 6.2), the version resource, the manifest, and the message table of its
# Application log entries.
function(fail text)
  message(SEND_ERROR "${EXE}: ${text}")
  set_property(GLOBAL APPEND PROPERTY failures "${text}")
endfunction()
# |text| is in the variable named |in|, which |what| names for the message.
function(expect text in what)
  string(FIND "${${in}}" "${text}" at)
  if(at EQUAL -1)
    fail("${what} lacks: ${text}")
  endif()
endfunction()

execute_process(COMMAND ${OBJDUMP} -p ${EXE} OUTPUT_VARIABLE header RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} cannot read ${EXE}")
endif()
foreach(field MajorSubsystemVersion\t6 MinorSubsystemVersion\t2 MajorOSystemVersion\t6
              MinorOSystemVersion\t2)
  expect("${field}\n" header "the PE header")
endforeach()

# windres reads the resources of an executable as it reads an object file's.
execute_process(COMMAND ${WINDRES} --input-format=coff -O rc -i ${EXE}
                OUTPUT_VARIABLE rc RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${WINDRES} cannot read the resources of ${EXE}")
endif()
string(REPLACE "." ", " numbers "${VERSION}")
file(STRINGS ${LICENSE} copyright REGEX "^Copyright " LIMIT_COUNT 1)
foreach(line
    "FILEVERSION ${numbers}, 0, 0" "PRODUCTVERSION ${numbers}, 0, 0"
    "VALUE \"FileVersion\", \"${VERSION}\"" "VALUE \"ProductVersion\", \"${VERSION}\""
    "VALUE \"ProductName\", \"brevonta\"" "VALUE \"FileDescription\", \"brevonta BBS usage bulletin\""
    "VALUE \"LegalCopyright\", \"${copyright}\"" "VALUE \"OriginalFilename\", \"brevonta.exe\"")
  expect("${line}" rc "the version resource")
endforeach()

# The manifest, as windres shows it: lines in quotes, quotes doubled.
expect("1 24 /* RT_MANIFEST */" rc "the resources")
foreach(line
    "<requestedExecutionLevel level=\"\"asInvoker\"\""
    "<supportedOS Id=\"\"{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}\"\"/>"   # Windows 8
    "<supportedOS Id=\"\"{1f676c76-80e1-4239-95bb-83d0f6d0da78}\"\"/>"   # 8.1
    "<supportedOS Id=\"\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"\"/>"   # 10 and 11
    "<longPathAware xmlns=\"\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\"\">true</longPathAware>")
  expect("${line}" rc "the manifest")
endforeach()
string(FIND "${rc}" "<activeCodePage" at)
if(NOT at EQUAL -1)
  fail("the manifest sets an active code page")
endif()

# One message, an error (severity 3, id 1), whose text is the run's message itself.
expect("1 11 /* RT_MESSAGETABLE */" rc "the resources")
expect("MessageId = 0xc0000001\n   %1\\n" rc "the message table")

get_property(failures GLOBAL PROPERTY failures)
list(LENGTH failures count)
if(count GREATER 0)
  message(FATAL_ERROR "${count} checks failed")
endif()
message(STATUS "${EXE}: subsystem 6.2, version ${VERSION}, manifest and message table")
