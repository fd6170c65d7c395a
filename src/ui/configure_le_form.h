// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "session/job_session.h"

#include <QDialog>

#include <functional>

class QLineEdit;
class QPushButton;

namespace quillory::ui {

// Edits the sender name and address. OK (or Esc) takes the edits over; the close box drops them.
class TconfigureLEForm final : public QDialog {
    Q_OBJECT
public:
    // `senderChanged` shows the new sender wherever it is shown; `besideGrid` tells where
    // placeBesideGrid puts the dialog.
    TconfigureLEForm(QWidget* parent, session::JobSession& session, std::function<void()> senderChanged,
                     std::function<QPoint()> besideGrid);

    // Where the dialog opens: above a sender button, beside the grid, or in the screen's middle.
    void placeAboveButton(const QPoint& buttonTopLeft);
    void placeBesideGrid();
    void placeCentred();

    // Esc presses OK; only the close box leaves without taking the edits over.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void OKButtonClick();
    void moveClamped(int left, int top);

    QLineEdit* fromNameEdit = nullptr;
    QLineEdit* FromAddressEdit = nullptr;
    QPushButton* OKButton = nullptr;

    session::JobSession& m_session;
    std::function<void()> m_senderChanged;
    std::function<QPoint()> m_besideGrid;
    bool m_closeBox = false;
};

} // namespace quillory::ui
