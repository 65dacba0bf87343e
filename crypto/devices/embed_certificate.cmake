# cmake -DIN=<certificate.der> -DOUT=<source.c> -P embed_certificate.cmake
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR length "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT} "/* The driver-signing certificate of this build (made by the build). */\n"
                  "#include <stdint.h>\n"
                  "const unsigned char kesta_driver_certificate[] = {${bytes}};\n"
                  "const int32_t kesta_driver_certificate_length = ${length};\n")
