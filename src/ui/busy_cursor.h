// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The wait cursor while the program works, put back however the work ends: returned early,
// failed with a message, or thrown out of. The mailing, which outlasts any one call, holds
// one in an optional for as long as it runs.

#include <QApplication>

namespace quillory::ui {

class BusyCursor final {
public:
    BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

} // namespace quillory::ui
