// SPDX-License-Identifier: GPL-3.0-or-later
#include "secret_store/keychain_store.h"

#include "text/code_page.h"
#include "text/error.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QEventLoop>

#include <qt6keychain/keychain.h>

#include <clocale>

namespace quillory::secret_store {

namespace {

QString unicode(const std::string& codePageText) {
    return QString::fromStdString(text::CodePage::current().toUtf8(codePageText));
}

std::string reason(const QKeychain::Job& job) {
    return text::CodePage::current().fromUtf8(job.errorString().toStdString());
}

// QtKeychain only works asynchronously; every caller here wants the answer before going on.
void runToEnd(QKeychain::Job& job, const std::string& host, const std::string& userName) {
    job.setAutoDelete(false);
    job.setKey(QString::fromStdString(KeychainStore::entryKey(host, userName)));
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec(QEventLoop::ExcludeUserInputEvents); // no clicks into a window that waits for the store
}

} // namespace

KeychainStore::KeychainStore() = default;
KeychainStore::~KeychainStore() = default;

std::string KeychainStore::entryKey(const std::string& host, const std::string& userName) {
    // Host names compare without case; a user name may hold '@', the host never does.
    return (unicode(userName) + QLatin1Char('@') + unicode(host).toLower()).toStdString();
}

void KeychainStore::ensureApplication() {
    if (QCoreApplication::instance()) return;
    // Qt sets the locale from the environment; the command-line tool formats and parses
    // numbers in the C locale and must keep it.
    const std::string locale = std::setlocale(LC_ALL, nullptr);
    static int argc = 1;
    static char name[] = "quillory";
    static char* argv[] = {name, nullptr};
    m_ownApplication = std::make_unique<QCoreApplication>(argc, argv);
    std::setlocale(LC_ALL, locale.c_str());
}

bool KeychainStore::available() {
    ensureApplication();
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
    return true; // the system's store is always there
#else
    // Asks the session bus who could answer, without starting or unlocking anything.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) return false;
    QDBusConnectionInterface* names = bus.interface();
    for (const char* service : {"org.freedesktop.secrets", "org.kde.kwalletd6", "org.kde.kwalletd5"})
        if (names->isServiceRegistered(QString::fromLatin1(service)).value()) return true;
    const auto activatable = names->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(QStringLiteral("org.freedesktop.secrets"));
#endif
}

std::optional<std::string> KeychainStore::read(const std::string& host, const std::string& userName) {
    ensureApplication();
    QKeychain::ReadPasswordJob job(QString::fromLatin1(serviceName));
    runToEnd(job, host, userName);
    if (job.error() == QKeychain::EntryNotFound) return std::nullopt;
    if (job.error() != QKeychain::NoError) throw Error(reason(job));
    return job.binaryData().toStdString();
}

void KeychainStore::write(const std::string& host, const std::string& userName, const std::string& password) {
    ensureApplication();
    QKeychain::WritePasswordJob job(QString::fromLatin1(serviceName));
    job.setBinaryData(QByteArray::fromStdString(password));
    runToEnd(job, host, userName);
    if (job.error() != QKeychain::NoError) throw Error(reason(job));
}

void KeychainStore::remove(const std::string& host, const std::string& userName) {
    ensureApplication();
    QKeychain::DeletePasswordJob job(QString::fromLatin1(serviceName));
    runToEnd(job, host, userName);
    if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound) throw Error(reason(job));
}

} // namespace quillory::secret_store
