# Built-in keys and switch values. Defaults were drawn at random once and must stay stable:
# sealed modules and logs written by one build have to open with the next.
set(KVX_MODULE_KEY      "63E2D2FF67E990C41A53B63751A4E56D3FE31E5F67116462" CACHE STRING "Sealed modules: 3DES key (48 hex digits)")
set(KVX_MODULE_MAC_KEY  "7FC8327D3094452233C8FC74279017E3BD7042C80E1CBB51" CACHE STRING "Sealed modules: MAC key (48 hex digits)")
set(KVX_LOG_KEY         "237B707E3607002CEA822B4B85F941BFE8BAFAA3372A55E1" CACHE STRING "Log cipher stream: 3DES key (48 hex digits)")
set(KVX_LOG_IV          "DD86D39AC26D6630" CACHE STRING "Log cipher stream: initial vector (16 hex digits)")
set(KVX_LOG_SALT        "25EE0A7E13DAA097" CACHE STRING "Log file header salt (16 hex digits)")
set(KVX_CLEARTEXT_LOG_VALUE "40965713" CACHE STRING "Value of USE_CLEARTEXT_LOG that switches the log to clear text (8 digits)")
set(KVX_PCSC_HANDSHAKE_KEY "3A251033031311F36109EA3469B884BF1F731AA3E968FEBB" CACHE STRING "Alternative PC/SC library handshake key (48 hex digits)")
set(KVX_SM_KEY_20       "A68C80532F4FB2B006A4129D468D04D450588903A9545EF6" CACHE STRING "Secure-messaging key for selector 20 (48 hex digits)")
set(KVX_SM_KEY_21       "454879F6FD3584A50EF03262D80EEB47BB533B531DE9C1BF" CACHE STRING "Secure-messaging key for selector 21 (48 hex digits)")
set(KVX_SM_KEY_10       "5D811B6FBBFEDEB0544C40E34FB12F9555AC742EB2A95B96" CACHE STRING "Secure-messaging key for selector 10 (48 hex digits)")
set(KVX_SM_KEY_DEFAULT  "3F8F3E95A1D6F37F630E69B50C44A89402BC0438966074A1" CACHE STRING "Secure-messaging key for every other selector (48 hex digits)")

function(kvx_check_hex name digits)
  if(NOT "${${name}}" MATCHES "^[0-9A-Fa-f]+$")
    message(FATAL_ERROR "${name} must be hexadecimal")
  endif()
  string(LENGTH "${${name}}" len)
  if(NOT len EQUAL digits)
    message(FATAL_ERROR "${name} must have ${digits} hex digits, has ${len}")
  endif()
endfunction()

# "0A1B..." -> "0x0a, 0x1b, ..."
function(kvx_hex_to_c_bytes hex out)
  string(TOLOWER "${hex}" hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " bytes "${hex}")
  string(REGEX REPLACE ", $" "" bytes "${bytes}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

# Splits a key into a share and the key XOR that share, so that the key itself never stands in
# the binary as one run of bytes. The share is a hash of the key: the same settings give the
# same header, so a re-configure recompiles nothing and builds the same binary.
function(kvx_hex_to_shares hex out_a out_b)
  string(LENGTH "${hex}" len)
  math(EXPR last "${len} / 2 - 1")
  string(SHA256 digest "kvx key share:${hex}")
  set(a "")
  set(b "")
  foreach(i RANGE 0 ${last})
    math(EXPR pos "${i} * 2")
    string(SUBSTRING "${hex}" ${pos} 2 byte_hex)
    string(SUBSTRING "${digest}" ${pos} 2 share_hex)
    math(EXPR key_byte "0x${byte_hex}")
    math(EXPR share_byte "0x${share_hex}")
    math(EXPR other "${key_byte} ^ ${share_byte}" OUTPUT_FORMAT HEXADECIMAL)
    list(APPEND a "0x${share_hex}")
    list(APPEND b "${other}")
  endforeach()
  string(REPLACE ";" ", " a "${a}")
  string(REPLACE ";" ", " b "${b}")
  set(${out_a} "${a}" PARENT_SCOPE)
  set(${out_b} "${b}" PARENT_SCOPE)
endfunction()

foreach(k KVX_MODULE_KEY KVX_MODULE_MAC_KEY KVX_LOG_KEY KVX_PCSC_HANDSHAKE_KEY
          KVX_SM_KEY_20 KVX_SM_KEY_21 KVX_SM_KEY_10 KVX_SM_KEY_DEFAULT)
  kvx_check_hex(${k} 48)
endforeach()
kvx_check_hex(KVX_LOG_IV 16)
kvx_check_hex(KVX_LOG_SALT 16)
if(NOT KVX_CLEARTEXT_LOG_VALUE MATCHES "^[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]$")
  message(FATAL_ERROR "KVX_CLEARTEXT_LOG_VALUE must be 8 decimal digits")
endif()

foreach(k KVX_LOG_IV KVX_LOG_SALT)
  kvx_hex_to_c_bytes("${${k}}" ${k}_BYTES)
endforeach()
foreach(k KVX_MODULE_KEY KVX_MODULE_MAC_KEY KVX_LOG_KEY KVX_PCSC_HANDSHAKE_KEY
          KVX_SM_KEY_20 KVX_SM_KEY_21 KVX_SM_KEY_10 KVX_SM_KEY_DEFAULT)
  kvx_hex_to_shares("${${k}}" ${k}_SHARE_A ${k}_SHARE_B)
endforeach()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${PROJECT_BINARY_DIR}/generated/build_settings.h @ONLY)
