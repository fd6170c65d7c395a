// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Every option value of the settings file, with its default until the file has been read.

#include "merge/job.h"
#include "merge/number_format.h"
#include "text/code_page.h"

#include <string>
#include <vector>

namespace quillory::app {

// Stored in the settings file by word (typeWord), so new kinds take numbers after the old ones.
enum class RecentTag { None = 0, Tab = 1, Csv = 2, Excel = 3, Dor = 5, Txt = 6, Xlsx = 7, Ods = 8 };

struct RecentEntry {
    std::string path;
    RecentTag tag = RecentTag::None;
    bool operator==(const RecentEntry&) const = default;
};

struct Settings {
    // BUTTONS / OPTIONS
    bool autoGridResize = true;
    int textSize = 10;
    bool warnTestMode = true;
    bool warnSendMode = false;
    bool warnSubjectBlank = false;
    bool warnNotLogged = true;
    bool trackTemplate = true;
    bool confirmLogFile = true;
    bool confirmAlias = false; // never stored: off at every start
    // How every grid read shows a workbook's numbers and dates: through their formats, as the
    // sheet shows them, or as stored.
    merge::WorkbookValues workbookCells = merge::WorkbookValues::Shown;
    // The code page every file, window and message is read and written in, by its Windows
    // number (65001: UTF-8). A change takes effect at the next start: text already read stays
    // in the page it was read in.
    int codePage = text::CodePage::systemNumber();
    // The do-not-mail list, a text file of addresses that no mailing sends to; empty: none.
    std::string doNotMailFile;
    // Before a live mailing, rows whose address got the same subject within this many days
    // are asked about; 0: not looked for.
    int alreadySentDays = 30;

    // IMAP: the user's own mailbox, read for bounces; off while the host is empty. The user name
    // defaults to the SMTP one; the password is asked for (or taken from the environment).
    std::string imapHost;
    int imapPort = 993;
    merge::Security imapSecurity = merge::Security::Tls;
    std::string imapUser;
    bool imapVerifyCertificate = true;
    // Lets the password go to a server that offers no TLS.
    bool imapAllowPlainLogin = false;
    // After each delivered row, a copy of the message as sent goes to the mailbox's Sent folder.
    // Off by default: many providers keep SMTP submissions in Sent themselves.
    bool imapSentCopy = false;

    // SMTP / MAIL live in the Job (hostName, hostPort, fromName, fromAddress, connectionTimeout).
    // The Job's OAuth2 client secret is kept in the secret store, so the settings file must not
    // hold it in clear (an old file's clear value is read, moved there, and dropped when the file
    // is written). Never stored itself: the window finds out at every start.
    bool oauthClientSecretInStore = false;

    // Recent-file lists, most recent first, at most 5 entries each.
    std::vector<RecentEntry> recentGrids;
    std::vector<RecentEntry> recentTemplates;
    std::vector<RecentEntry> recentFiles;

    // LOG
    std::string lastLogFile; // default: exeDir + "quillory_default.log", set when the file is read
    // The log mailings are appended to: LOG "current log", changed by the options dialog only.
    std::string currentLogFile;
    bool confirmSaved = true;
    int fileOpen = 0;
    int fileOpenLevel = 1;
    bool showDate = true;
    bool showTime = true;
    bool showAttachments = true;
    bool showSender = true;
    int leftHostPanelWidth = 580;
    int headerMemoHeight = 200;
    int treeColWidth = 300;
    int dateColWidth = 70;
    int timeColWidth = 70;
    int attachmentsColWidth = 70;
    int senderColWidth = 70;
    int treeFormWidth = 900;
    int treeFormHeight = 670;
    int treeFormTop = 200;
    int treeFormLeft = 250;
    int logFontSize = 9;
    int searchPanelHeight = 100;
    bool mailingDate = false, mailingTime = false, mailingAttachment = false, mailingSubject = false,
         mailingSender = false;
    bool recipientDate = false, recipientTime = false, recipientAttachment = false, recipientSubject = false,
         recipientSender = false;

    std::vector<std::string> savedLogFiles;
    std::vector<std::string> viewedLogFiles;
};

inline constexpr int maxRecentEntries = 5;
inline constexpr const char* defaultLogFileName = "quillory_default.log";

} // namespace quillory::app
