// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The desktop's secret store through QtKeychain: the Secret Service on Linux (or KWallet where
// the desktop prefers it), the Credential Manager on Windows, the Keychain on macOS.
// The command-line tool links this file alone, so that it reads back exactly the entry the
// window wrote, whatever back end QtKeychain picked; it needs no QApplication of its caller.

#include "app/secret_store.h"

#include <memory>

class QCoreApplication;

namespace quillory::secret_store {

class KeychainStore final : public app::SecretStore {
public:
    KeychainStore();
    ~KeychainStore() override;

    bool available() override;
    std::optional<std::string> read(const std::string& host, const std::string& userName) override;
    void write(const std::string& host, const std::string& userName, const std::string& password) override;
    void remove(const std::string& host, const std::string& userName) override;

    // The name the entries are filed under, and one entry's key within it (UTF-8).
    static constexpr const char* serviceName = "Quillory SMTP";
    static std::string entryKey(const std::string& host, const std::string& userName);

private:
    void ensureApplication();

    std::unique_ptr<QCoreApplication> m_ownApplication;
};

} // namespace quillory::secret_store
