// A secret held as bytes: room reserved up front so it never moves, wiped when
// replaced or gone.
#pragma once

#include <cstddef>
#include <string>

#include <openssl/crypto.h>

namespace cli {

class SecretText
{
public:
    static constexpr std::size_t kCapacity = 256;

    SecretText() { m_text.reserve(kCapacity); }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() { Clear(); }

    // False, and nothing kept, once the text would outgrow its room.
    bool Append(char c)
    {
        if (m_text.size() + 1 >= kCapacity)
            return false;
        m_text.push_back(c);
        return true;
    }
    void Assign(const char* data, std::size_t size)
    {
        Clear();
        for (std::size_t i = 0; i < size && Append(data[i]); ++i) {
        }
    }
    void Clear()
    {
        OPENSSL_cleanse(m_text.data(), m_text.capacity());
        m_text.clear();
    }
    void PopBack()
    {
        if (!m_text.empty()) {
            m_text.back() = 0;
            m_text.pop_back();
        }
    }

    const std::string& Text() const { return m_text; }
    std::size_t Size() const { return m_text.size(); }
    bool Empty() const { return m_text.empty(); }
    bool operator==(const SecretText& other) const
    {
        return m_text.size() == other.m_text.size() &&
               CRYPTO_memcmp(m_text.data(), other.m_text.data(), m_text.size()) == 0;
    }

private:
    std::string m_text;
};

} // namespace cli
