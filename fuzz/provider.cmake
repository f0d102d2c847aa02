# The ELF reader that lists a token library's exports before it is loaded.
sealgate_fuzzer(elf_exports_fuzzer ${CMAKE_CURRENT_LIST_DIR}/elf_exports_fuzzer.cpp sealgate_provider)
