// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The state of the current mail-merge job and of a mailing in progress. Owned by the job
// session of the window or the command-line tool; only its thread touches it, except `stopFlag`.

#include "merge/grid_table.h"
#include "merge/mailing_grid.h"
#include "merge/row_status.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace quillory::merge {

// How the connection to the server is protected; the numbers are those the settings file keeps.
enum class Security { None = 0, StartTls = 1, Tls = 2 }; // plain, STARTTLS, TLS from the first byte
// How the user name logs in: with a password, or with an OAuth2 access token (XOAUTH2).
enum class Login { Password = 0, OAuth2 = 1 };

struct Job {
    GridTable mailingGrid;
    GridTable bufferGrid;
    const int firstDataRow = merge::firstDataRow;
    const int firstDataCol = merge::firstDataCol;
    int addressCol = -1;
    int selectedRow = -1;
    int markedRow = 0;
    std::string subject;
    // Per-row header fields, with tokens filled in from the row as the template's are: the
    // Reply-To address list, and the unsubscribe forms (https URLs and mailto addresses
    // separated by blanks or commas). Empty: no header.
    std::string replyTo;
    std::string unsubscribe;
    std::vector<std::string> attachmentList;
    // The data column whose cell names files for its row alone, several separated by ";";
    // -1: none. The job's attachmentList still goes to every row.
    int attachmentCol = -1;
    // Data columns whose cells add recipients to their row, as the address column's cells name
    // them: Cc in the header and the envelope, Bcc in the envelope alone; -1: none.
    int ccCol = -1;
    int bccCol = -1;
    // The file the grid was read from (a grid or a job file): a relative name in the attachment
    // column starts from its folder. Empty for a pasted grid.
    std::string gridFileName;
    std::string fromName;
    std::string fromAddress;
    std::string hostName;
    int hostPort = 25;
    int connectionTimeout = 1000;
    Security security = Security::None;
    // Empty: no login. The password is never part of the job: it is not written anywhere.
    std::string userName;
    Login login = Login::Password;
    // OAuth2: a provider preset ("microsoft", "google") or "other" with the endpoints typed in,
    // and the application the user registered with the provider. No token is part of the job.
    std::string oauthProvider = "microsoft";
    std::string oauthClientId;
    std::string oauthClientSecret;
    std::string oauthAuthorizationUrl;
    std::string oauthTokenUrl;
    std::string oauthDeviceUrl;
    std::string oauthScope;
    bool verifyCertificate = true;
    // A login over a connection without encryption, for a relay on a trusted network only.
    bool allowPlainLogin = false;
    // How long any one server reply may take, in seconds.
    int replyTimeout = 60;
    // The name the client greets the server with; empty: found from the system.
    std::string ehloName;
    // SMTP sessions that a mailing uses at once, 1 to 8.
    int connections = 1;
    // Messages handed to the server per minute at most; 0: no limit.
    int maxPerMinute = 0;
    // A row the server refuses for now waits this many seconds, then three times as long each
    // time again, and fails once its next wait would be longer than giveUpAfter minutes (counted
    // from its last refusal). 0 in either: it fails at once.
    int retryWait = 60;
    int giveUpAfter = 30;
    // Live messages over any 24 hours at most, counted from the log; 0: no limit.
    int maxPerDay = 0;
    // Both limits count recipients (To, Cc and Bcc) rather than messages, as some providers do.
    bool limitsCountRecipients = false;
    bool testMode = true;
    std::string jobFileName;

    // The mailing in progress.
    int sendRow = 0;
    int rowTotal = 0;
    int sentCount = 0;
    std::atomic<bool> stopFlag{false};
    std::vector<std::uint8_t> resultList;
    std::vector<std::string> failedList;
};

} // namespace quillory::merge
