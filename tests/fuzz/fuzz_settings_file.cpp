// SPDX-License-Identifier: GPL-3.0-or-later
// The settings file: whatever it holds, it never grows from one close to the next. It settles
// after the second save rather than the first: the INI library may move a hand-written comment
// at the top of the file once, from the first section to the file itself.

#include "app/settings_file.h"
#include "fuzz_check.h"

using namespace quillory;
using namespace quillory::app;

namespace {

std::string loadAndSave(std::string_view ini) {
    Settings settings;
    Job job;
    loadSettingsText(ini, settings, job, "/logs/", [](const std::string&) { return false; });
    return saveSettingsText(ini, settings, job);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string twice = loadAndSave(loadAndSave(fuzz::bytesOf(data, size)));
    FUZZ_CHECK(loadAndSave(twice) == twice);
    return 0;
}
