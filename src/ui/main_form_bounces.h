// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// After a live mailing: a quick look in the inbox, in the background, for the bounces that came
// back already (a server that knows no such user answers within seconds), marked in the log as
// the log window's Check for bounces marks them, and counted in the progress bar's end text.

#include "session/job_session.h"
#include "ui/app_context.h"

class QProgressBar;
class QObject;

namespace quillory::ui {

// How long after the end of the mailing the inbox is read.
inline constexpr int bounceCheckDelayMs = 5000;

// Starts the check when the mailbox is set up and its secret is at hand without asking (a
// remembered password, the job's OAuth2 sign-in, the SMTP password of this run for the same user
// on the same server); does nothing otherwise. Never asks, never
// blocks: the check belongs to `owner` and ends with it.
void checkBouncesAfterMailing(QObject* owner, session::JobSession& session, const AppContext& context,
                              QProgressBar* progressBar, bool live);

} // namespace quillory::ui
