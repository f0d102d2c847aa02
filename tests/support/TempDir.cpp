/*
 * Makes a uniquely named scratch folder and moves whole files between disk and memory in binary
 * mode, so that zero bytes pass unchanged.
 */
#include "TempDir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "sealgate-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer.
    if (mkdtemp(&tmpl[0]) != nullptr) m_path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing from the destructor.
    if (!m_path.empty()) fs::remove_all(m_path, ec);
}

std::string TempDir::write(const std::string& name, const std::string& bytes) const {
    std::string p = path(name);
    writeFile(p, bytes);
    return p;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace testsupport
