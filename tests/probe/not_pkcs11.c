/* A shared library that loads but exports no C_GetFunctionList. */
__attribute__((visibility("default"))) int not_a_pkcs11_entry_point(void) { return 0; }
