# Writes countries.json, {"<alpha-2 code>": "<display name>"}, from the ISO
# 3166-1 list of Debian's iso-codes: the common name where the list gives
# one (e.g. "Taiwan"), else the name.
#   cmake -DSOURCE=iso_3166-1.json -DOUTPUT=countries.json -P Countries.cmake
file(READ ${SOURCE} _iso)
string(JSON _count LENGTH "${_iso}" "3166-1")
math(EXPR _last "${_count} - 1")
set(_out "{}")
foreach(i RANGE ${_last})
  string(JSON _code GET "${_iso}" "3166-1" ${i} "alpha_2")
  string(JSON _name ERROR_VARIABLE _missing GET "${_iso}" "3166-1" ${i} "common_name")
  if(_missing)
    string(JSON _name GET "${_iso}" "3166-1" ${i} "name")
  endif()
  string(REPLACE "\\" "\\\\" _name "${_name}")
  string(REPLACE "\"" "\\\"" _name "${_name}")
  string(JSON _out SET "${_out}" "${_code}" "\"${_name}\"")
endforeach()
file(WRITE ${OUTPUT}.part "${_out}\n")
file(RENAME ${OUTPUT}.part ${OUTPUT})
