# Run at install time, after every other install rule: writes share/castwell/installed-files under the prefix, the
# list of every file of the installation (one path a line, relative to the prefix, this list included). The
# self-update replaces only a prefix that holds nothing else. A second install into the same prefix (another
# component) adds its files to the list.
set(castwell_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(castwell_list "${castwell_root}/share/castwell/installed-files")
set(castwell_names "share/castwell/installed-files")
if(EXISTS "${castwell_list}")
  file(STRINGS "${castwell_list}" castwell_previous)
  list(APPEND castwell_names ${castwell_previous})
endif()
# The manifest names the files by their place under the prefix, without DESTDIR.
foreach(castwell_file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  file(RELATIVE_PATH castwell_name "${CMAKE_INSTALL_PREFIX}" "${castwell_file}")
  list(APPEND castwell_names "${castwell_name}")
endforeach()
list(REMOVE_DUPLICATES castwell_names)
list(SORT castwell_names)
list(JOIN castwell_names "\n" castwell_text)
message(STATUS "Installing: ${castwell_list}")
file(WRITE "${castwell_list}" "${castwell_text}\n")
