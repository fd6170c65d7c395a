#pragma once
// `quillory-cli log list` and `log show`: the log browser's tree and preview as text.

#include "cli/cli.h"

#include <string>
#include <vector>

namespace quillory::cli {

// `args` start with "log". Exit 0, or 2 with a message on standard error.
int runLogCommand(const std::vector<std::string>& args, Surroundings& surroundings);
std::string logHelpText();

} // namespace quillory::cli
