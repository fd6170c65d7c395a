// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QWidget>

#include <functional>

namespace quillory::ui {

// The collapsible bar over the log browser's tree: embossed dots either side of its caption and
// an arrow that points down while the search panel is closed and up while it is open.
class SearchBar final : public QWidget {
public:
    explicit SearchBar(QWidget* parent);
    std::function<void()> clicked;
    bool panelShown = false;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

} // namespace quillory::ui
