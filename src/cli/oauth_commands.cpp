#include "cli/oauth_commands.h"

#include "send/oauth.h"
#include "text/error.h"

#include <stdexcept>
#include <thread>

namespace quillory::cli {

bool parseOAuthOption(OAuthOptions& o, const std::string& arg, const std::function<std::string()>& value) {
    if (arg == "--login") {
        const std::string word = value();
        if (word == "password")
            o.login = merge::Login::Password;
        else if (word == "oauth2")
            o.login = merge::Login::OAuth2;
        else
            throw std::invalid_argument("--login takes password or oauth2, not \"" + word + "\"");
    } else if (arg == "--provider") {
        const std::string word = value();
        if (!send::findOAuthPreset(word) && word != send::otherProviderWord)
            throw std::invalid_argument("--provider takes microsoft, google or other, not \"" + word + "\"");
        o.provider = word;
    } else if (arg == "--client-id")
        o.clientId = value();
    else if (arg == "--client-secret")
        o.clientSecret = value();
    else if (arg == "--auth-url")
        o.authorizationUrl = value();
    else if (arg == "--token-url")
        o.tokenUrl = value();
    else if (arg == "--device-url")
        o.deviceUrl = value();
    else if (arg == "--scope")
        o.scope = value();
    else
        return false;
    return true;
}

void applyOAuthOptions(const OAuthOptions& o, merge::Job& job) {
    if (o.login) job.login = *o.login;
    // Naming a provider or endpoint means an OAuth2 login.
    if (!o.login && (o.provider || o.clientId || o.tokenUrl)) job.login = merge::Login::OAuth2;
    if (o.provider) job.oauthProvider = *o.provider;
    if (o.clientId) job.oauthClientId = *o.clientId;
    if (o.clientSecret) job.oauthClientSecret = *o.clientSecret;
    if (o.authorizationUrl) job.oauthAuthorizationUrl = *o.authorizationUrl;
    if (o.tokenUrl) job.oauthTokenUrl = *o.tokenUrl;
    if (o.deviceUrl) job.oauthDeviceUrl = *o.deviceUrl;
    if (o.scope) job.oauthScope = *o.scope;
    // Endpoints typed in without a provider: the provider is "other".
    if (!o.provider && (o.tokenUrl || o.deviceUrl || o.authorizationUrl))
        job.oauthProvider = std::string(send::otherProviderWord);
}

namespace {

// A word as a POSIX shell reads it back: scopes hold blanks, URLs may hold '&' or '?'.
std::string shellWord(const std::string& word) {
    const bool plain = !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                               "0123456789@%+=:,./_-") == std::string::npos;
    if (plain) return word;
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The whole command that signs in to what this send would use; the client secret, if any, is
// not repeated on a screen: login finds it where send did.
std::string loginCommandFor(const merge::Job& job) {
    std::string command = "quillory-cli login --provider " + shellWord(job.oauthProvider) + " --client-id " +
                          shellWord(job.oauthClientId) + " --user " + shellWord(job.userName);
    if (job.oauthProvider == send::otherProviderWord) {
        command += " --token-url " + shellWord(job.oauthTokenUrl);
        if (!job.oauthDeviceUrl.empty()) command += " --device-url " + shellWord(job.oauthDeviceUrl);
        if (!job.oauthScope.empty()) command += " --scope " + shellWord(job.oauthScope);
    }
    return command;
}

// The window keeps the client secret in the secret store, not in the settings file; a secret
// named on the command line or still in the file goes first.
void supplyClientSecret(Surroundings& s, merge::Job& job) {
    if (!job.oauthClientSecret.empty() || !s.secretStore) return;
    const std::optional<send::SecretEntry> entry = send::oauthClientSecretEntry(job);
    if (!entry) return;
    try {
        if (!s.secretStore->available()) return;
        if (auto kept = s.secretStore->read(entry->host, entry->userName)) job.oauthClientSecret = *kept;
    } catch (const Error& e) {
        s.err << "quillory-cli: the secret store could not be read: " << consoleText(e.what()) << '\n';
    }
}

} // namespace

std::optional<std::string> supplySignInForSend(Surroundings& s, session::JobSession& session) {
    if (!session.oauthLogin()) return std::nullopt;
    session.useSecretStore(s.secretStore);
    supplyClientSecret(s, session.job());
    bool signedIn = false;
    try {
        signedIn = session.supplySignIn({
            .signIn = {}, // nobody to show a browser to: the login command does that
            .storeFailed =
                [&s](const std::string& reason) {
                    s.err << "quillory-cli: the secret store could not be read: " << consoleText(reason) << '\n';
                },
        });
    } catch (const Error& e) {
        return std::string(e.what());
    }
    if (signedIn) return std::nullopt;
    return "not signed in as " + session.job().userName + " with OAuth2: run " + loginCommandFor(session.job());
}

int runLogin(Surroundings& s, session::JobSession& session) {
    merge::Job& job = session.job();
    job.login = merge::Login::OAuth2;
    supplyClientSecret(s, job);
    send::OAuthLogin login;
    try {
        login = send::oauthLoginOf(job);
    } catch (const Error& e) {
        s.err << "quillory-cli: " << consoleText(e.what()) << '\n';
        return exitRefused;
    }
    // A sign-in that cannot be kept would be lost as the tool ends.
    if (!s.secretStore || !s.secretStore->available()) {
        s.err << "quillory-cli: no secret store (the desktop's keyring or wallet) is running, so the sign-in "
                 "could not be kept\n";
        return exitRefused;
    }
    session.useSecretStore(s.secretStore);
    send::DeviceAuthorization device;
    try {
        device = send::startDeviceAuthorization(login);
    } catch (const NetworkError& e) {
        s.err << "quillory-cli: " << consoleText(e.what()) << '\n';
        return exitUnreachable;
    } catch (const Error& e) {
        s.err << "quillory-cli: " << consoleText(e.what()) << '\n';
        return exitRefused;
    }
    s.out << "To sign in as " << consoleText(login.userName) << ", open " << device.verificationUri
          << " in a web browser and enter the code " << device.userCode << '\n';
    if (!device.verificationUriComplete.empty())
        s.out << "(or open " << device.verificationUriComplete << ", which holds the code)\n";
    s.out << "Waiting for the sign-in (Ctrl+C to give up)...\n";
    s.out.flush();
    if (s.catchInterrupt) s.catchInterrupt();
    const auto wait = [&s](std::chrono::seconds time) {
        const auto until = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < until) {
            if (s.interrupted && s.interrupted()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    };
    std::optional<send::TokenReply> reply;
    try {
        reply = send::awaitDeviceToken(login, device, wait);
    } catch (const Error& e) {
        s.err << "quillory-cli: " << consoleText(e.what()) << '\n';
        return exitUnreachable;
    }
    if (!reply) {
        s.err << "quillory-cli: interrupted; not signed in\n";
        return exitInterrupted;
    }
    try {
        session.keepSignIn(*reply);
    } catch (const Error& e) {
        s.err << "quillory-cli: " << consoleText(e.what()) << '\n';
        return exitRefused;
    }
    s.out << "Signed in as " << consoleText(login.userName)
          << "; the sign-in is kept in the secret store for quillory-cli send and the window\n";
    return exitOk;
}

std::string oauthHelpText() {
    return R"(
OAuth2 login (Microsoft 365, Google, or another provider):
  quillory-cli login [--provider microsoft|google|other] --client-id ID --user NAME
                     [--client-secret TEXT] [--token-url URL] [--device-url URL]
                     [--scope TEXT] [--settings FILE]
                      signs in with a code entered at the provider's web page (the device
                      sign-in) and keeps the refresh token in the secret store; no token is
                      written to any file
  send --login oauth2 [--provider ...] [--client-id ID] --user NAME
                      logs in with AUTH XOAUTH2 and the kept sign-in (settings file: SMTP
                      Login, OAuth2 Provider, OAuth2 Client ID); --login password goes back
                      to the password. Naming a provider, client ID or token URL implies oauth2
  --provider other takes the endpoints as --auth-url, --token-url and --device-url: https,
  or plain http to this machine only (http://127.0.0.1, http://[::1] or http://localhost,
  a port allowed); --client-secret only where the provider insists on one for installed
  programs (Google), kept by the window in the secret store, not in the settings file
)";
}

} // namespace quillory::cli
