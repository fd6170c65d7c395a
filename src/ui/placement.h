// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Keeping windows where the user can reach them.

class QWidget;

namespace quillory::ui {

// Moves a top-level window, frame included, into the usable area of the screen that shows it
// (the main screen when none does); a window larger than that area is shrunk to it unless its
// size is fixed, and then its top-left corner stays visible. A window already inside is not moved.
void keepOnScreen(QWidget& window);

// From now on, every time the window is shown it is kept on the screen, wherever its caller
// placed it.
void keepOnScreenWhenShown(QWidget& window);

} // namespace quillory::ui
