#pragma once
// A second local user, made for one test and removed afterwards, for the
// cases where another person on the machine owns a file, a folder or a
// process. Only root can make one: tests skip with a clear message otherwise.
#include <sys/types.h>

#include <string>

namespace testsupport {

class OtherUser {
public:
    OtherUser();
    ~OtherUser();
    OtherUser(const OtherUser&) = delete;
    OtherUser& operator=(const OtherUser&) = delete;

    // False when the user could not be made; why() says why.
    bool made() const { return m_made; }
    const std::string& why() const { return m_why; }
    uid_t uid() const { return m_uid; }
    gid_t gid() const { return m_gid; }
    const std::string& name() const { return m_name; }
    // Gives `path` (not following a link) to this user.
    bool own(const std::string& path) const;

private:
    bool m_made = false;
    std::string m_why, m_name;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
};

}  // namespace testsupport
