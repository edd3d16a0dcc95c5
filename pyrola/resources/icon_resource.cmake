# Writes Pyrola's icon group 1 as resource script text, from the image in icon.hpp (kIcon), so
# that the window's icon and the program file's icon are one image.
#
#   cmake -DHEADER=icon.hpp -DOUTPUT=icon.rc -P icon_resource.cmake
#
# The image is a 32 x 32 icon of 16 colours, 4 bits a pixel: its BITMAPINFOHEADER (with the height
# doubled for the mask), the palette, the colour rows and then the mask rows, both bottom-up. A
# transparent pixel is colour 0 with its mask bit set. The resource script carries the bytes as
# 16-bit little-endian words, under the system's own resource types (3 icon, 14 icon group).
cmake_minimum_required(VERSION 3.25)

file(READ ${HEADER} header)
string(REGEX MATCHALL "Rgb\\(0x[0-9A-Fa-f][0-9A-Fa-f], 0x[0-9A-Fa-f][0-9A-Fa-f], 0x[0-9A-Fa-f][0-9A-Fa-f]\\)"
       palette "${header}")
string(REGEX MATCHALL "\"[ 0-9a-f]*\"" rows "${header}")
list(LENGTH palette colours)
list(LENGTH rows height)
if(NOT colours EQUAL 16 OR NOT height EQUAL 32)
  message(FATAL_ERROR "${HEADER}: ${colours} colours and ${height} rows, not 16 and 32")
endif()

set(bytes "")
# Appends `value` as `count` little-endian bytes.
function(put value count)
  foreach(i RANGE 1 ${count})
    math(EXPR byte "(${value}) & 0xFF")
    math(EXPR value "(${value}) >> 8")
    list(APPEND bytes ${byte})
  endforeach()
  set(bytes "${bytes}" PARENT_SCOPE)
endfunction()

# BITMAPINFOHEADER: size, width, height of colour and mask, planes, bits, no compression, image
# size, resolutions, colours used, colours important.
foreach(field 40:4 32:4 64:4 1:2 4:2 0:4 640:4 0:4 0:4 16:4 0:4)
  string(REPLACE ":" ";" field "${field}")
  put(${field})
endforeach()

# The palette, as blue, green, red and a zero.
foreach(colour IN LISTS palette)
  string(REGEX MATCHALL "0x[0-9A-Fa-f][0-9A-Fa-f]" rgb "${colour}")
  list(GET rgb 0 red)
  list(GET rgb 1 green)
  list(GET rgb 2 blue)
  put(${blue} 1)
  put(${green} 1)
  put(${red} 1)
  put(0 1)
endforeach()

set(digits 0 1 2 3 4 5 6 7 8 9 a b c d e f)
# The colour rows, bottom-up, two pixels a byte, the left one in the high half.
list(REVERSE rows)
set(mask_bytes "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^\"(.*)\"$" "\\1" row "${row}")
  string(LENGTH "${row}" width)
  if(NOT width EQUAL 32)
    message(FATAL_ERROR "${HEADER}: a row of ${width} pixels, not 32")
  endif()
  set(mask 0)
  foreach(x RANGE 0 31)
    string(SUBSTRING "${row}" ${x} 1 pixel)
    if(pixel STREQUAL " ")
      set(index 0)
      math(EXPR mask "${mask} | (1 << (31 - ${x}))")
    else()
      list(FIND digits ${pixel} index)
    endif()
    math(EXPR odd "${x} % 2")
    if(odd)
      math(EXPR pair "(${high} << 4) | ${index}")
      put(${pair} 1)
    else()
      set(high ${index})
    endif()
  endforeach()
  # The mask row's 32 bits, leftmost pixel in the highest bit of the first byte.
  foreach(shift 24 16 8 0)
    math(EXPR byte "(${mask} >> ${shift}) & 0xFF")
    list(APPEND mask_bytes ${byte})
  endforeach()
endforeach()
list(APPEND bytes ${mask_bytes})

list(LENGTH bytes size)
if(NOT size EQUAL 744)
  message(FATAL_ERROR "icon image of ${size} bytes, not 744")
endif()

set(words "")
math(EXPR last "${size} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR next "${i} + 1")
  list(GET bytes ${i} low)
  list(GET bytes ${next} high_byte)
  math(EXPR word "${low} | (${high_byte} << 8)" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR column "${i} % 24")
  if(column EQUAL 0)
    string(APPEND words "\n ")
  endif()
  string(APPEND words " ${word},")
endforeach()
string(REGEX REPLACE ",$" "" words "${words}")

# The group: reserved, type 1 (icon), one entry: 32 x 32, 16 colours, reserved, one plane, 4 bits,
# the image's size as a 32-bit value, and the image's identifier.
file(WRITE ${OUTPUT} "// Made by icon_resource.cmake from ${HEADER}.
1 14 { 0, 1, 1, 0x2020, 0x0010, 1, 4, ${size}, 0, 1 }
1 3 {${words}
}
")
