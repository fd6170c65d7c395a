// SPDX-License-Identifier: GPL-3.0-or-later
// The test message looked for in a real Dovecot: only what arrives after the mark, in the inbox
// or the junk folder, by its Message-ID, and the mailbox never changed by looking.

#include "dovecot_fixture.h"
#include "mailbox/test_copy_watch.h"

#include "../log/mailing_log_fixture.h"
#include "text/error.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quillory::mailbox {
namespace {

using log::testing::ScratchDir;
using mailboxtest::DovecotServer;

std::string message(const std::string& id, const std::string& subject) {
    return "From: news@example.com\r\nTo: news@example.com\r\nSubject: " + subject + "\r\nMessage-ID: " + id +
           "\r\n\r\nThe body, never read.\r\n";
}

class TestCopyWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!mailboxtest::dovecotInstalled()) GTEST_SKIP() << "Dovecot is not installed (Debian: dovecot-imapd)";
        maildir = dir.path("Maildir");
        // The inbox, and a junk folder as Maildir++ keeps a folder.
        for (const std::string& folder : {maildir, maildir + "/.Junk"})
            for (const char* sub : {"cur", "new", "tmp"})
                std::filesystem::create_directories(folder + "/" + sub);
        put(maildir + "/cur/1.test:2,S", message("<old@example.com>", "Seen before"));
        server = std::make_unique<DovecotServer>(dir.path("dovecot"), maildir);
        ASSERT_TRUE(server->started) << "Dovecot did not start";
    }

    void put(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
        // Dovecot reads the maildir as its owner.
        if (::geteuid() == 0)
            std::filesystem::permissions(path, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
    }

    ImapAccount account() const {
        ImapAccount a;
        a.host = "localhost";
        a.security = ImapSecurity::Ssl;
        a.port = server->imapsPort;
        a.user = DovecotServer::user;
        a.password = DovecotServer::password;
        a.extraCaFile = server->certificate();
        a.timeoutSeconds = 20;
        return a;
    }

    ScratchDir dir;
    std::string maildir;
    std::unique_ptr<DovecotServer> server;
};

TEST_F(TestCopyWatchTest, FindsOnlyWhatArrivedAfterTheMarkInTheInboxOrTheJunkFolder) {
    TestCopyWatch watch(account());
    watch.mark();
    EXPECT_EQ(watch.folders(), (std::vector<std::string>{"INBOX", "Junk"}));
    EXPECT_FALSE(watch.look("<test@example.com>"));

    put(maildir + "/new/2.test", message("<other@example.com>", "Someone else's"));
    put(maildir + "/.Junk/new/3.test", message("<test@example.com>", "The test"));
    const auto files = mailboxtest::maildirFiles(maildir);
    const std::optional<FoundCopy> found = watch.look("test@example.com");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->folder, "Junk");
    EXPECT_TRUE(found->junk);
    // The header alone, up to the empty line.
    EXPECT_EQ(found->header, "From: news@example.com\r\nTo: news@example.com\r\nSubject: The test\r\n"
                             "Message-ID: <test@example.com>\r\n");
    // A message that was there before the mark is not the test's, whatever its Message-ID.
    EXPECT_FALSE(watch.look("<old@example.com>"));
    EXPECT_FALSE(watch.look("<other@example.com>")); // looked at once, then passed over
    watch.close();
    EXPECT_EQ(mailboxtest::maildirFiles(maildir), files);
}

TEST_F(TestCopyWatchTest, AMailboxThatRefusesTheLoginSaysSo) {
    ImapAccount wrong = account();
    wrong.password = "wrong";
    TestCopyWatch watch(wrong);
    try {
        watch.mark();
        FAIL() << "logged in";
    } catch (const NetworkError& e) {
        EXPECT_NE(std::string(e.what()).find("refused the login of alice"), std::string::npos) << e.what();
    }
    EXPECT_THROW(watch.look("<x@example.com>"), Error);
}

} // namespace
} // namespace quillory::mailbox
