// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Where a remembered SMTP password lives: the desktop's secret store, never the settings, the
// job or the log. The windows and the command-line tool see only this interface, so tests can
// put an in-memory store in its place.

#include <optional>
#include <string>

namespace quillory::app {

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // A store is running that can keep passwords. Asking does not unlock it or prompt the user.
    virtual bool available() = 0;

    // Entries are keyed by host and user name, both code-page text; the password is kept as the
    // bytes it was given. A failure of the store throws quillory::Error with its reason.
    virtual std::optional<std::string> read(const std::string& host, const std::string& userName) = 0;
    virtual void write(const std::string& host, const std::string& userName, const std::string& password) = 0;
    // Removing an entry that is not there is no failure.
    virtual void remove(const std::string& host, const std::string& userName) = 0;
};

} // namespace quillory::app
