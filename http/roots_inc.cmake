# The built-in roots as the bytes of a C array: cmake -DIN=roots.pem -DOUT=x.inc -P roots_inc.cmake
file(READ ${IN} pem HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${pem}")
file(WRITE ${OUT}.tmp "${hex}\n")
file(RENAME ${OUT}.tmp ${OUT})
