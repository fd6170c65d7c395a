// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The OAuth2 login of quillory-cli: the options that choose the provider and application, and
// `quillory-cli login`, which signs in with a device code (the tool has no browser of its own)
// and keeps the refresh token in the secret store, where `send` and the window find it.

#include "cli/arguments.h"
#include "cli/cli.h"
#include "session/job_session.h"

#include <optional>
#include <string>

namespace quillory::cli {

struct OAuthOptions {
    std::optional<merge::Login> login;
    std::optional<std::string> provider, clientId, clientSecret, authorizationUrl, tokenUrl, deviceUrl, scope;
};

// The OAuth2 options of a command line that `send` or `login` read.
OAuthOptions oauthOptionsOf(const ParsedArguments& args);
// What the command line names overrides the settings file.
void applyOAuthOptions(const OAuthOptions& o, merge::Job& job);

// Gives the session's OAuth2 login its tokens from the secret store; the refusal to show when
// there is no sign-in to use.
std::optional<std::string> supplySignInForSend(Surroundings& s, session::JobSession& session);

// `quillory-cli login`: the job's login as the settings and options set it. Returns the exit code.
int runLogin(Surroundings& s, session::JobSession& session);

} // namespace quillory::cli
