#include "app/standard_dirs.h"
#include "cli/cli.h"
#include "cli/console.h"
#include "log/file_lock.h"
#include "text/code_page.h"
#include "ui/keychain_store.h"

#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
    using namespace quillory;
    cli::console::prepareStreams();
    ui::KeychainStore secretStore;
    std::string exePath = app::runningExecutablePath();
    if (exePath.empty() && argc > 0) exePath = text::CodePage::windows1252().fromUtf8(argv[0]);
    cli::Surroundings surroundings{
        .exePath = exePath,
        .userDirs = app::userDirs(),
        .out = std::cout,
        .err = std::cerr,
        .progressBar = cli::console::standardErrorIsTerminal(),
        .catchInterrupt = cli::console::catchInterrupt,
        .interrupted = cli::console::interruptRequested,
        .now = log::localDateTimeNow,
        .environmentPassword = []() -> std::optional<std::string> {
            if (const char* p = std::getenv("QUILLORY_SMTP_PASSWORD")) return std::string(p);
            return std::nullopt;
        },
        .savedPassword = [&secretStore](const std::string& host,
                                        const std::string& userName) -> std::optional<std::string> {
            if (!secretStore.available()) return std::nullopt;
            return secretStore.read(host, userName);
        },
        .askPassword = cli::console::askHidden,
    };
    return cli::run(cli::console::arguments(argc, argv), surroundings);
}
