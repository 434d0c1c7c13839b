# Installs the build into DEST and checks that the desktop finds the app's entry and its icon there.
file(REMOVE_RECURSE ${DEST})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${DEST} RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()
set(expected
  bin/tessaline
  share/applications/tessaline.desktop
  share/metainfo/com.kestrova.tessaline.metainfo.xml
  share/icons/hicolor/scalable/apps/tessaline.svg)
foreach(size 16 32 48 64 128 256 512)
  list(APPEND expected share/icons/hicolor/${size}x${size}/apps/tessaline.png)
endforeach()
foreach(path ${expected})
  if(NOT EXISTS ${DEST}/${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
# Each PNG is drawn at its own size (the width and height of its header).
foreach(size 16 32 48 64 128 256 512)
  file(READ ${DEST}/share/icons/hicolor/${size}x${size}/apps/tessaline.png header OFFSET 16 LIMIT 8 HEX)
  math(EXPR want "${size}" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING "${want}" 2 -1 want)
  string(LENGTH "${want}" digits)
  math(EXPR pad "8 - ${digits}")
  string(REPEAT "0" ${pad} zeros)
  if(NOT header STREQUAL "${zeros}${want}${zeros}${want}")
    message(FATAL_ERROR "the ${size} px icon has the header ${header}")
  endif()
endforeach()
# The entry names its icon by the name the theme holds it under.
file(STRINGS ${DEST}/share/applications/tessaline.desktop icon_line REGEX "^Icon=")
if(NOT icon_line STREQUAL "Icon=tessaline")
  message(FATAL_ERROR "the desktop entry names another icon: ${icon_line}")
endif()
file(REMOVE_RECURSE ${DEST})
