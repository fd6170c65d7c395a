// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the log browser needs of the main window to paste a logged mailing into the job: the
// Job itself, whether it may change now, and a way to have the window show what changed.

#include "app/job.h"
#include "browser/paste_back.h"

namespace quillory::ui {

class PasteTarget {
public:
    virtual ~PasteTarget() = default;
    virtual app::Job& pasteJob() = 0;
    // False while a mailing runs: its grid and template must not change under it.
    virtual bool pasteAllowed() const = 0;
    // The pane text of the template, when it changed, goes through the window's change handling.
    virtual void showPasted(const browser::PasteResult& result) = 0;
};

} // namespace quillory::ui
