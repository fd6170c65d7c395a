// SPDX-License-Identifier: GPL-3.0-or-later
// Window tests run offscreen with a real QApplication.
#include <QApplication>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

QtMessageHandler qtDefaultHandler = nullptr;

// The item model tester reports a broken rule of a model as a warning of its own category; a
// warning alone fails nothing, so each one fails the test that was running.
void failOnModelTesterReports(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg && context.category &&
        std::strcmp(context.category, "qt.modeltest") == 0)
        ADD_FAILURE() << "item model tester: " << message.toStdString();
    if (qtDefaultHandler) qtDefaultHandler(type, context, message);
}

} // namespace

int main(int argc, char** argv) {
    // Offscreen always; a test run may give it a screen of its own ("offscreen:configfile=...").
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (!platform || std::strncmp(platform, "offscreen", 9) != 0) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    qtDefaultHandler = qInstallMessageHandler(failOnModelTesterReports);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
