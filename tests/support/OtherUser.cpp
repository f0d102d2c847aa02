/*
 * Creates a system account that lasts as long as the object, recording the reason when a step
 * fails. The made flag is set last, and both changing ownership and deleting the account depend on
 * it.
 */
#include "OtherUser.h"

#include <pwd.h>
#include <unistd.h>

#include "Command.h"

namespace testsupport {

OtherUser::OtherUser() {
    if (geteuid() != 0) {
        m_why = "a second local user can only be made as root";
        return;
    }
    // The process id keeps test processes running at once from choosing the same name.
    m_name = "sgtest" + std::to_string(getpid());
    std::string out;
    if (run("useradd --system --no-create-home --user-group --shell /usr/sbin/nologin " + m_name,
            &out) != 0) {
        m_why = "useradd failed: " + out;
        return;
    }
    const passwd* pw = getpwnam(m_name.c_str());
    if (pw == nullptr) {
        m_why = "the new user " + m_name + " cannot be found";
        return;
    }
    m_uid = pw->pw_uid;
    m_gid = pw->pw_gid;
    m_made = true;
}

OtherUser::~OtherUser() {
    if (m_made) run("userdel " + m_name);
}

bool OtherUser::own(const std::string& path) const {
    // For a symbolic link, lchown changes the link itself, not its target.
    return m_made && lchown(path.c_str(), m_uid, m_gid) == 0;
}

}  // namespace testsupport
