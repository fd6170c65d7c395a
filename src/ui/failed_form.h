#pragma once

#include "session/job_session.h"

#include <QDialog>

#include <string>
#include <vector>

class QPlainTextEdit;

namespace quillory::ui {

// Lists the addresses whose message failed. Modeless: it stays open, and a later mailing's
// failures are added below while it is open; once closed, the next showing starts afresh.
class TfailedForm final : public QDialog {
    Q_OBJECT
public:
    TfailedForm(QWidget* parent, const session::JobSession& session);

    void showFailed(const std::vector<std::string>& failedList);

protected:
    void showEvent(QShowEvent* event) override;

private:
    QPlainTextEdit* failedMemo = nullptr;
    const session::JobSession& m_session;
};

} // namespace quillory::ui
