#pragma once
// A scratch folder for one test, and whole-file reads and writes.
#include <string>

namespace testsupport {

// A fresh folder under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The folder; empty when it could not be made.
    const std::string& path() const { return m_path; }
    // The path of `name` inside the folder.
    std::string path(const std::string& name) const { return m_path + "/" + name; }
    // Writes `bytes` to `name` inside the folder; returns its path.
    std::string write(const std::string& name, const std::string& bytes) const;

private:
    std::string m_path;
};

// The whole file, or an empty string when it cannot be read.
std::string readFile(const std::string& path);
// Replaces the file's contents with `bytes`.
void writeFile(const std::string& path, const std::string& bytes);

}  // namespace testsupport
