// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/browser_sign_in.h"

#include "ui/app_context.h"

#include "text/error.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHostAddress>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtNetworkAuth/QOAuth2AuthorizationCodeFlow>
#include <QtNetworkAuth/QOAuthHttpServerReplyHandler>

namespace quillory::ui {

// Hands the URL to the desktop's default handler and ignores whether that worked, so a browser
// that never opens leaves the waiting dialog up until the user presses Cancel.
void BrowserSignIn::openSystemBrowser(const QUrl& url) {
    QDesktopServices::openUrl(url);
}

std::optional<send::TokenReply> BrowserSignIn::run(const send::OAuthLogin& login, const OpenBrowser& openBrowser,
                                                   QWidget* parent) {
    const send::OAuthEndpoints& endpoints = login.endpoints;
    // Only the authorization URL is required to be non-empty here; the token URL goes through the
    // same endpoint check below, and both must pass before any Qt object is created.
    if (endpoints.authorizationUrl.empty()) throw Error("OAuth2 sign-in needs the provider's authorization URL");
    for (const std::string& url : {endpoints.authorizationUrl, endpoints.tokenUrl})
        if (!send::isSafeEndpoint(url)) throw Error(send::unsafeEndpointMessage(url, "the sign-in"));

    // The flow lives on the stack and owns the reply handler as its child, so the loopback
    // listener closes when run returns, whatever the outcome.
    QOAuth2AuthorizationCodeFlow flow;
    flow.setAuthorizationUrl(QUrl(QString::fromStdString(endpoints.authorizationUrl)));
    flow.setAccessTokenUrl(QUrl(QString::fromStdString(endpoints.tokenUrl)));
    flow.setClientIdentifier(QString::fromStdString(login.clientId));
    if (!login.clientSecret.empty()) flow.setClientIdentifierSharedKey(QString::fromStdString(login.clientSecret));
    flow.setScope(QString::fromStdString(endpoints.scope));
    // A loopback redirect on a port the system picks (RFC 8252): nothing else can listen there.
    auto* replies = new QOAuthHttpServerReplyHandler(QHostAddress(QHostAddress::LocalHost), 0, &flow);
    // Binding fails before the browser is opened, so the user is never sent to a page whose answer
    // nothing here would receive.
    if (!replies->isListening()) throw Error("cannot listen on this machine for the provider's answer");
    replies->setCallbackText(QStringLiteral("Quillory is signed in. You can close this page."));
    // The handler answers the browser's redirect with the callback text and passes the code to the
    // flow, which then asks the token URL for the tokens.
    flow.setReplyHandler(replies);

    // This Qt has no PKCE of its own: the challenge goes with the authorization request and the
    // verifier with the token request, so an intercepted code is of no use to anyone else.
    const send::PkcePair pkce = send::makePkcePair();
    const QString userName = QString::fromStdString(login.userName);
    // A plain substring test: any authorization URL containing this text gets the extra parameters
    // below.
    const bool google = endpoints.authorizationUrl.find("accounts.google.com") != std::string::npos;
    // The lambda captures pkce, userName and google by reference; it is only called from grant and
    // the token exchange that follows, both of which happen inside this call.
    flow.setModifyParametersFunction([&](QAbstractOAuth::Stage stage, QMultiMap<QString, QVariant>* parameters) {
        if (stage == QAbstractOAuth::Stage::RequestingAuthorization) {
            parameters->insert(QStringLiteral("code_challenge"), QString::fromStdString(pkce.challenge));
            parameters->insert(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
            parameters->insert(QStringLiteral("login_hint"), userName);
            // Google hands out a refresh token only when asked for offline access.
            if (google) {
                parameters->insert(QStringLiteral("access_type"), QStringLiteral("offline"));
                parameters->insert(QStringLiteral("prompt"), QStringLiteral("consent"));
            }
        } else if (stage == QAbstractOAuth::Stage::RequestingAccessToken) {
            parameters->insert(QStringLiteral("code_verifier"), QString::fromStdString(pkce.verifier));
        }
    });

    // The dialog's exec is the event loop that waits; it ends when granted accepts it, an error
    // handler rejects it, or Cancel rejects it.
    QDialog waiting(parent);
    waiting.setObjectName(QStringLiteral("SignInDialog"));
    waiting.setWindowTitle(QStringLiteral("Sign in"));
    auto* layout = new QVBoxLayout(&waiting);
    auto* label =
        new QLabel(QStringLiteral("Sign in as %1 in your web browser, then come back here.").arg(userName), &waiting);
    label->setWordWrap(true);
    layout->addWidget(label);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, &waiting);
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &waiting, &QDialog::reject);

    // Failure tells a provider error from Cancel: both end the dialog as Rejected, but only a
    // non-empty failure throws.
    std::string failure;
    // Every connection uses the dialog as context, so the lambdas, which capture locals by
    // reference, are disconnected once the dialog is destroyed.
    QObject::connect(&flow, &QAbstractOAuth::authorizeWithBrowser, &waiting,
                     [&openBrowser](const QUrl& url) { openBrowser(url); });
    QObject::connect(&flow, &QAbstractOAuth::granted, &waiting, &QDialog::accept);
    QObject::connect(
        &flow, &QAbstractOAuth2::error, &waiting, [&](const QString& error, const QString& description, const QUrl&) {
            // For example, error "access_denied" with description "denied by user" gives
            // "access_denied: denied by user"; an empty description leaves just the error code.
            failure = (description.isEmpty() ? error : error + QStringLiteral(": ") + description).toStdString();
            waiting.done(QDialog::Rejected);
        });
    QObject::connect(&flow, &QAbstractOAuth::requestFailed, &waiting, [&](QAbstractOAuth::Error) {
        // An earlier error signal may already have stored the provider's own reason; that more
        // specific text is kept rather than overwritten.
        if (failure.empty()) failure = "the provider did not answer the sign-in";
        waiting.done(QDialog::Rejected);
    });
    // All connections are made before grant, because grant emits authorizeWithBrowser and the
    // browser must be opened by the handler connected above.
    flow.grant();
    const int answer = waiting.exec();
    // Failure is checked before the answer, so a provider error throws instead of being read as
    // the user giving up.
    if (!failure.empty()) throw Error("the OAuth2 sign-in failed: " + failure);
    if (answer != QDialog::Accepted) return std::nullopt;

    send::TokenReply reply;
    reply.accessToken = flow.token().toStdString();
    reply.refreshToken = flow.refreshToken().toStdString();
    const QDateTime expires = flow.expirationAt();
    // For example, an expiry ten minutes ahead gives 600; one already past is clamped to 1; an
    // invalid expiry (none reported) falls back to 3600.
    reply.expiresInSeconds =
        expires.isValid() ? std::max<qint64>(1, QDateTime::currentDateTimeUtc().secsTo(expires)) : 3600;
    // Even a granted flow throws here when the token text is empty, so a returned reply always
    // carries an access token.
    if (reply.accessToken.empty()) throw Error("the OAuth2 sign-in failed: the provider gave no access token");
    return reply;
}

session::MailboxLoginSources mailboxLoginSources(const AppContext& context, const std::string& caption,
                                                 QWidget* parent) {
    session::MailboxLoginSources sources;
    Prompter* prompter = context.prompter;
    // The prompter is captured as a pointer and the caption by value, so the object behind
    // context.prompter must outlive the returned sources.
    sources.ask = [prompter, caption](const std::string& prompt) { return prompter->askPassword(caption, prompt); };
    sources.storeFailed = [prompter, caption](const std::string& reason) {
        prompter->information(caption, "The remembered password cannot be read: " + reason);
    };
    // Copied out of the context so the sign-in lambda holds its own callback rather than a
    // reference to the context.
    const auto openBrowser = context.openBrowser;
    sources.signIn = [prompter, caption, openBrowser,
                      parent](const send::OAuthLogin& oauth) -> std::optional<send::TokenReply> {
        // Declining this question returns nothing, the same result as pressing Cancel in the
        // waiting dialog.
        if (!prompter->ask(caption, MessageIcon::Question,
                           "Sign in as " + oauth.userName + " in your web browser to let Quillory read your inbox?"))
            return std::nullopt;
        return BrowserSignIn::run(
            oauth,
            [openBrowser](const QUrl& url) {
                // An empty context callback falls back to the system browser; a set one receives
                // the fully encoded URL as text.
                if (openBrowser)
                    openBrowser(url.toString(QUrl::FullyEncoded).toStdString());
                else
                    BrowserSignIn::openSystemBrowser(url);
            },
            parent);
    };
    return sources;
}

} // namespace quillory::ui
