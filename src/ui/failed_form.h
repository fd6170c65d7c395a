// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "session/job_session.h"

#include <QDialog>

#include <string>
#include <vector>

class QPlainTextEdit;

namespace quillory::ui {

// Lists the addresses whose message failed, each with the reason (the server's reply or the
// error), a tab between them so that a copy pastes into two columns of a spreadsheet.
// Modeless: it stays open, and a later mailing's failures are added below while it is open; once
// closed, the next showing starts afresh.
class TfailedForm final : public QDialog {
    Q_OBJECT
public:
    struct FailedRow {
        std::string address;
        std::string reason; // empty: none known
    };
    TfailedForm(QWidget* parent, const session::JobSession& session);

    void showFailed(const std::vector<FailedRow>& failed);
    // Addresses alone, as the Job's failed list holds them.
    void showFailed(const std::vector<std::string>& failedList);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void addLines(const std::vector<FailedRow>& failed);

    QPlainTextEdit* failedMemo = nullptr;
    const session::JobSession& m_session;
    std::vector<FailedRow> m_last; // the failures of the last mailing, for a showing afresh
    int m_addressWidth = 0;        // of the widest address listed, for the reasons' column
};

} // namespace quillory::ui
