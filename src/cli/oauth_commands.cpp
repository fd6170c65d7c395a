// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/oauth_commands.h"

#include "send/oauth.h"
#include "text/error.h"

#include <thread>

namespace quillory::cli {

OAuthOptions oauthOptionsOf(const ParsedArguments& args) {
    OAuthOptions o;
    // The first word --login accepts (index 0) picks a password login, and every other word picks
    // OAuth2. Leaving --login out keeps the field empty, so the settings file decides.
    if (const auto login = args.wordIndex("--login"))
        o.login = *login == 0 ? merge::Login::Password : merge::Login::OAuth2;
    o.provider = args.text("--provider");
    o.clientId = args.text("--client-id");
    o.clientSecret = args.text("--client-secret");
    o.authorizationUrl = args.text("--auth-url");
    o.tokenUrl = args.text("--token-url");
    o.deviceUrl = args.text("--device-url");
    o.scope = args.text("--scope");
    return o;
}

// Only the options the command line names overwrite the job. An explicit --login always wins over
// the OAuth2 login that a provider, client id or token URL implies, so --login with its password
// word plus --provider still gives a password login.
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
    // A word made only of these letters, digits and marks reads back unchanged. An empty word is
    // never plain, so it becomes '' and still counts as one argument.
    const bool plain = !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                               "0123456789@%+=:,./_-") == std::string::npos;
    if (plain) return word;
    std::string quoted = "'";
    // Inside single quotes only the quote itself is special, so it is closed, escaped and
    // reopened: it's becomes 'it'\''s'.
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The whole command that signs in to what this send would use; the client secret, if any, is
// not repeated on a screen: login finds it where send did.
std::string loginCommandFor(const merge::Job& job) {
    // The provider, client id and user are always named. The endpoints and scope follow only for
    // the provider word that applyOAuthOptions sets when endpoints come without a provider. The
    // token URL is then always written, and the device URL and scope only when set.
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
    // A secret already on the job, a missing store or a job with no store entry leaves the job as
    // it is. That keeps a secret from the command line or the settings file first.
    if (!job.oauthClientSecret.empty() || !s.secretStore) return;
    const std::optional<send::SecretEntry> entry = send::oauthClientSecretEntry(job);
    if (!entry) return;
    try {
        // A store that is not running is passed over without a word; only a failed read is
        // reported, and the caller goes on without the secret.
        if (!s.secretStore->available()) return;
        if (auto kept = s.secretStore->read(entry->host, entry->userName)) job.oauthClientSecret = *kept;
    } catch (const Error& e) {
        s.err << "quillory-cli: the secret store could not be read: " << consoleText(e.what()) << '\n';
    }
}

} // namespace

// Returns nothing when the job does not log in with OAuth2 or a sign-in was supplied. Otherwise it
// returns the text to show: the thrown error's words, or the login command to run. The store is
// handed to the session and the client secret filled in before supplySignIn runs, so it works with
// both.
std::optional<std::string> supplySignInForSend(Surroundings& s, session::JobSession& session) {
    if (!session.signIn().oauthLogin()) return std::nullopt;
    session.useSecretStore(s.secretStore);
    supplyClientSecret(s, session.job());
    bool signedIn = false;
    try {
        signedIn = session.signIn().supplySignIn({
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
    // For a user named "a b" this reads: not signed in as a b with OAuth2: run quillory-cli login
    // --provider ... --client-id ... --user 'a b'.
    return "not signed in as " + session.job().userName + " with OAuth2: run " + loginCommandFor(session.job());
}

// Forces an OAuth2 login whatever the settings say, then runs the device flow. It refuses a login
// oauthLoginOf rejects or a missing store (exitRefused), prints the code, and polls for the token.
// Network and polling errors give exitUnreachable and Ctrl+C gives exitInterrupted. The store is
// checked before anything goes over the network, so a sign-in is never made only to be lost.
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
    // The session gets the store here, before keepSignIn at the end writes the tokens into it.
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
    // Interrupts are caught only from here, just before the polling they may end.
    if (s.catchInterrupt) s.catchInterrupt();
    // Waits out the given time in 50 ms sleeps and returns false as soon as s.interrupted reports
    // Ctrl+C, true when the time is up. A 5 s pause is up to 100 checks. awaitDeviceToken is given
    // it for its pauses.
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
    // An empty reply is reported as an interrupt, not as an error.
    if (!reply) {
        s.err << "quillory-cli: interrupted; not signed in\n";
        return exitInterrupted;
    }
    try {
        session.signIn().keepSignIn(*reply);
    } catch (const Error& e) {
        s.err << "quillory-cli: " << consoleText(e.what()) << '\n';
        return exitRefused;
    }
    s.out << "Signed in as " << consoleText(login.userName)
          << "; the sign-in is kept in the secret store for quillory-cli send and the window\n";
    return exitOk;
}

} // namespace quillory::cli
