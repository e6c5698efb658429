# Writes OUT, a C++ source holding the bytes of IN (the system's public root CA bundle) as
# qs_xnet_builtin_roots / qs_xnet_builtin_roots_size.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}" "// Generated from ${IN} at build time.\n"
  "extern \"C\" {\n"
  "extern const unsigned char qs_xnet_builtin_roots[];\n"
  "extern const unsigned long qs_xnet_builtin_roots_size;\n"
  "const unsigned char qs_xnet_builtin_roots[] = {${bytes}0x00};\n"
  "const unsigned long qs_xnet_builtin_roots_size = ${size};\n"
  "}\n")
