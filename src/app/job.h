// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The program above the model knows the job as part of the application.

#include "merge/job.h"

namespace quillory::app {

using Job = merge::Job;

} // namespace quillory::app
