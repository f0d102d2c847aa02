// A shared library that is no PKCS#11 module: it has no C_GetFunctionList.
extern "C" int sealgate_not_a_module(void) { return 0; }
