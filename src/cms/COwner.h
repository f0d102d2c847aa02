#pragma once
// The members every Openssl:: owner class shares: it holds one T, frees it
// with OsslDeleter<T>, moves but never copies. Share makes the holder's own
// reference to an object it is handed without taking it over (a duplicate,
// or one more reference); it returns null when that fails.
#include <utility>

#include "codec/OsslPtr.h"

namespace Openssl {

template <class T, T* (*Share)(const T*)>
class COwner {
public:
    COwner() = default;
    explicit COwner(T* p, bool bOwn = true) { Attach(p, bOwn); }
    ~COwner() { Destroy(); }
    COwner(COwner&& o) noexcept : m_p(o.Detach()) {}
    COwner& operator=(COwner&& o) noexcept {
        if (this != &o) {
            Destroy();
            m_p = o.Detach();
        }
        return *this;
    }
    COwner(const COwner&) = delete;
    COwner& operator=(const COwner&) = delete;

    // Takes p over (bOwn) or holds a reference of its own to it.
    void Attach(T* p, bool bOwn = true) {
        if (p == m_p) return;
        Destroy();
        m_p = bOwn || p == nullptr ? p : Share(p);
    }
    // Always holds a reference of its own.
    void Attach(const T* p) {
        T* copy = p != nullptr ? Share(p) : nullptr;
        Destroy();
        m_p = copy;
    }
    T* Detach() { return std::exchange(m_p, nullptr); }
    void Destroy() { OsslDeleter<T>()(std::exchange(m_p, nullptr)); }
    T* get() const { return m_p; }
    bool valid() const { return m_p != nullptr; }

protected:
    T* m_p = nullptr;
};

}  // namespace Openssl
