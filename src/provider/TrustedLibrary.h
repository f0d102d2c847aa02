#pragma once
// Which token libraries the service may load, and opening them. A page names
// the library it wants, so a file is only handed out when the person who
// runs the service, or root, put it there:
//
//  - the file a name finally leads to is a regular file owned by root or by
//    the service's user that nobody else can write, and every folder of its
//    real path is one that nobody else can write (a sticky folder such as
//    /tmp counts when the entry in it belongs to root or the service's user);
//  - a bare name is looked for in the token folders, in order, and the
//    folder it is found in must itself be one that nobody else can write;
//  - a path that leads outside the token folders and is not listed in
//    `tokens.libraries` must also be a token library of the type asked for:
//    its ELF dynamic symbol table, read before it is loaded, exports the
//    entry points that type cannot work without.
//
// The file is checked and handed out as one open descriptor, so what was
// checked is what gets loaded.
#include <string>
#include <vector>

#include "codec/LibraryFile.h"

// The paths listed in `tokens.libraries` and the token folders (searched in
// order for bare names).
struct TokenLibraryRules {
    std::vector<std::string> listed;
    std::vector<std::string> folders;
};

// The entry points a library of `type` (3 SKF, 4 PKCS#11) must export when
// it comes from outside the token folders and the list.
const std::vector<std::string>& RequiredTokenExports(int type);

// Opens the library named `name` for a provider of `type` under `rules`: a
// bare file name from the token folders, a name with a "/" as a path. True
// with the open file in `out`; false with the rule that refused it in `why`
// (the name a refusal is about comes first when it is not `name` itself).
bool OpenTrustedLibrary(const TokenLibraryRules& rules, const std::string& name, int type,
                        LibraryFile& out, std::string& why);

// The path a page's library name stands for, without opening it: a name with
// a "/" as it is, a bare name in the first token folder that holds it (empty
// when none does).
std::string TokenLibraryPath(const TokenLibraryRules& rules, const std::string& name);
