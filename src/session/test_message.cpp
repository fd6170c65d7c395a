// SPDX-License-Identifier: GPL-3.0-or-later
#include "session/test_message.h"

#include "mailbox/bounce_reader.h"
#include "merge/mailing_grid.h"
#include "send/address_list.h"
#include "send/mailing_run.h"
#include "text/error.h"

namespace quillory::session {

TestMessageChecks testMessageChecks(const JobSession& session, std::string_view templateText) {
    TestMessageChecks out;
    // The log named matters to a mailing only; any existing folder lets its check pass.
    for (const SendCheck& c : session.sendChecks(templateText, false, ".")) {
        // The first refusal ends the loop. Warnings gathered before it stay in the result, and
        // later checks are not looked at.
        switch (c.kind) {
        case SendCheckKind::Refusal:
            out.refusal = c.message.text;
            return out;
        case SendCheckKind::TemplateQuestion:
        case SendCheckKind::AttachmentQuestion:
        case SendCheckKind::CopyAddressQuestion:
        case SendCheckKind::ReplacedCharactersQuestion:
        case SendCheckKind::FormulaQuestion:
            // A check's report, when it has one, is preferred to its message text.
            out.warnings.push_back(c.report.empty() ? c.message.text : c.report);
            break;
        case SendCheckKind::SubjectQuestion:
            out.warnings.push_back("No subject entered.");
            break;
        case SendCheckKind::PasswordNeeded:
            out.passwordNeeded = true;
            break;
        case SendCheckKind::SignInNeeded:
            out.signInNeeded = true;
            break;
        case SendCheckKind::SenderQuestion:
        case SendCheckKind::LogFileQuestion:
        case SendCheckKind::ModeQuestion:
        case SendCheckKind::LogFolderRefusal:
            // These kinds concern the mailing's sender, log or mode, which a test does not use, so
            // they add nothing.
            break;
        }
    }
    return out;
}

std::string defaultTestAddress(const JobSession& session) {
    send::Message sender;
    sender.setSenderAddress(session.job().fromAddress);
    // Passing the job's sender through a Message gives the same address that MAIL FROM would use.
    return sender.envelopeSender();
}

int testMessageRow(const JobSession& session, int chosenRow) {
    const merge::GridTable& grid = session.job().mailingGrid;
    // A chosen row that is not a data row, such as a header row, falls back to the job's first
    // data row.
    return merge::isDataRow(grid, chosenRow) ? chosenRow : session.job().firstDataRow;
}

TestMessage composeTestMessage(JobSession& session, std::string_view templateText, int row, const std::string& to,
                               std::size_t wrapWidth) {
    const app::Job& job = session.job();
    if (!merge::isDataRow(job.mailingGrid, row))
        throw Error("row " + std::to_string(row) + " is not a data row (the grid has " +
                    std::to_string(merge::dataRowCount(job.mailingGrid)) + ")");
    // One address, or the test could reach someone else.
    send::AddressList recipients;
    try {
        recipients = send::parseAddressList(to);
    } catch (const Error& e) {
        // A parse error is thrown again with the address in front, so the user sees which text was
        // refused.
        throw Error("the test address " + to + ": " + e.what());
    }
    // Exactly one address is allowed: an empty text or two addresses are both refused.
    if (recipients.addresses().size() != 1) throw Error("the test goes to one address, not \"" + to + "\"");

    // Set up as a mailing sets up its message (MailingRun::start, MailingDriver::step).
    send::Message message;
    message.setContentType(job.attachmentList.empty() ? send::ContentType::TextPlain
                                                      : send::ContentType::MultipartMixed);
    message.setSubject(session.rowSubject(row));
    message.setSenderName(job.fromName);
    message.setSenderAddress(job.fromAddress);
    for (const auto& path : job.attachmentList)
        message.addAttachment(path);
    JobSession::RowHeaders headers = session.rowHeaders(row);
    message.setRowHeaders(std::move(headers.replyTo), std::move(headers.unsubscribe));
    message.setRowAttachments(session.rowAttachments(row));
    const std::string text = session.generateMessage(templateText, row);
    if (wrapWidth > 0)
        message.setFlowedBody(text, wrapWidth);
    else
        message.setBodyLines(send::bodyLines(text, 0));
    // The test address alone becomes the recipient, in place of the row's own recipient cell.
    message.setRecipientsFromCell(to);
    // Problems with the row's attachments are found only after they are set, and they stop the
    // test before anything is composed.
    if (std::string problem = message.rowAttachmentProblem(); !problem.empty()) throw Error(problem);

    TestMessage out;
    out.row = row;
    out.to = recipients.addresses().front();
    // The message is composed with the client's clock. The Message-ID is then read back from the
    // composed header, since compose creates it.
    out.data = message.compose(session.client().clock()());
    out.sender = message.envelopeSender();
    const std::vector<mailbox::HeaderField> header = mailbox::parseHeaderBlock(out.data);
    out.messageId = mailbox::fieldValue(header, "Message-ID");
    out.sent.fromAddress = out.sender;
    // Records whether the unsubscribe headers were sent, so the received copy can be judged
    // against them.
    out.sent.hasUnsubscribe = !mailbox::fieldValue(header, "List-Unsubscribe").empty();
    out.sent.oneClick = !mailbox::fieldValue(header, "List-Unsubscribe-Post").empty();
    return out;
}

void sendTestMessage(JobSession& session, const TestMessage& message) {
    // The client serves the mailing's connections meanwhile.
    if (session.mailingInProgress()) throw Error("a mailing is under way: send the test when it has ended");
    const app::Job& job = session.job();
    send::SmtpClient& client = session.client();
    // The client is set up from the job on every test, so the server settings in use are the job's
    // current ones.
    send::setUpClient(client, job);
    // Throws for an OAuth2 login without a sign-in, before any connection is tried.
    session.signIn().prepareClient();
    try {
        // An existing connection is reused; a new one uses the job's timeout.
        if (!client.isConnected()) client.connect(job.connectionTimeout);
        client.sendRaw(message.sender, {message.to}, message.data);
    } catch (const send::SessionRefused& e) {
        // Only a refused login changes the sign-in state. Every other refusal is passed on
        // unchanged.
        if (e.loginRefused()) session.signIn().loginRefused();
        throw;
    }
    // This is reached only when the message was handed over, so the remembered password is offered
    // again and a replaced refresh token is kept.
    session.signIn().loginAccepted();
}

TestOutcome judgeTestCopy(const TestMessage& message, const std::string& folder, bool junk,
                          const std::string& headerBytes, std::vector<std::string> warnings) {
    TestOutcome out;
    out.folder = folder;
    out.junk = junk;
    out.header = mailbox::parseHeaderBlock(headerBytes);
    out.report = mailbox::analyseReceivedHeader(out.header, message.sent, junk);
    out.warnings = std::move(warnings);
    return out;
}

std::string testOutcomeText(const TestMessage& message, const TestOutcome& outcome) {
    const std::string details = mailbox::selfTestReportText(outcome.report, outcome.header);
    // The findings' words lead the details; the rest of the report goes between them and the details.
    std::size_t wordsEnd = 0;
    for (const mailbox::Finding f : outcome.report.findings)
        wordsEnd += mailbox::findingWords(f).words.size() + 1;
    std::string text = details.substr(0, wordsEnd);
    // With no findings wordsEnd is 0, so the text opens with this line instead.
    if (outcome.report.findings.empty()) text += "Nothing to report.\n";
    text += "\nRow " + std::to_string(message.row) + " went to " + message.to + " as " + message.messageId +
            " and arrived in " + outcome.folder + (outcome.junk ? " (the junk folder)" : "") + ".\n";
    if (!outcome.warnings.empty()) {
        text += "\nThe job's check:\n";
        for (const std::string& w : outcome.warnings)
            text += w + "\n";
    }
    text += "\n" + std::string(testMessageNotLogged) + "\n";
    // The rest of the details follows the delivery line, the job's warnings and the not-logged
    // note.
    return text + details.substr(wordsEnd);
}

} // namespace quillory::session
