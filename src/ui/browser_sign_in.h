// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The OAuth2 sign-in of the window: the authorization code grant with PKCE, through the user's
// web browser and a redirect to a port on this machine that only lives for the sign-in.

#include "send/oauth.h"
#include "session/mailbox_login.h"

#include <QUrl>

#include <functional>
#include <optional>

class QWidget;

namespace quillory::ui {

class BrowserSignIn final {
public:
    // Shows the provider's page; the system browser unless a test drives one of its own.
    using OpenBrowser = std::function<void(const QUrl& url)>;
    static void openSystemBrowser(const QUrl& url);

    // Runs the sign-in while a small dialog waits for it (Cancel gives up). Returns the tokens, or
    // nothing when the user gave up; throws quillory::Error with the provider's reason otherwise.
    static std::optional<send::TokenReply> run(const send::OAuthLogin& login, const OpenBrowser& openBrowser,
                                               QWidget* parent);
};

struct AppContext;

// Where a window's mailbox login asks: the password box, a note when the remembered password
// cannot be read, and a new sign-in in the browser (after a question) when the job's does not let
// Quillory read the inbox. `caption` heads each question; `parent` holds the sign-in's dialog.
session::MailboxLoginSources mailboxLoginSources(const AppContext& context, const std::string& caption,
                                                 QWidget* parent);

} // namespace quillory::ui
